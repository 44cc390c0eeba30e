#pragma once

namespace quilo {

// Binds the thread entry of every service that the program carries.
void BindServiceEntries();

}  // namespace quilo
