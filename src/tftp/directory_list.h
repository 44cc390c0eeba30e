#pragma once

namespace quilo::tftp {

// Writes "dir.txt" in the working directory: one line per file, name, date of
// last write and size, tab separated. Only one runs at a time in the process;
// a caller that finds one running skips it.
void WriteDirectoryList();

}  // namespace quilo::tftp
