#pragma once
#include <string>
#include <string_view>

namespace quilo::binl {

// The answer file "_QUILO_/winnt.sif" of a WIA_RIS head, which tells a
// network-booted Windows setup where its distribution lies (the head below
// the share WIA_RIS_SHARE of this computer) and what to install unattended.
std::string ComposeWinntSif(std::string_view computerName, std::string_view headRelative,
                            std::string_view platformName);

// Writes it (replacing any) below the head `headRelative` ("WIA_RIS/<head>")
// of the root; logs "BINL Inf: Created\t\tOK, %s" or "BINL Err: Creating %s".
// `platformName` is "I386", "IA64" or "AMD64".
bool WriteWinntSif(const std::string& root, std::string_view headRelative, std::string_view computerName,
                   std::string_view platformName);

}  // namespace quilo::binl
