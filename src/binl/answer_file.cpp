/*
 * Builds the winnt.sif answer file for a WIA_RIS head and writes it into the head's _QUILO_
 * directory. ComposeWinntSif joins the computer name, the share name and the head path with
 * backslashes into one source path. It uses that path in OriSrc and after the LanmanRedirector
 * device path. WriteWinntSif creates the directory, writes the text over any existing file and
 * logs the outcome.
 */
#include "binl/answer_file.h"

#include "binl/root_files.h"
#include "core/log.h"

namespace quilo::binl {
namespace {

constexpr const char* kShare = "WIA_RIS_SHARE";

// The head as the share sees it: backslashes, no leading separator.
std::string SharePath(std::string_view headRelative) {
    // Each forward slash left by NormalizeRelative becomes a backslash, as paths on the share are
    // written.
    std::string path = NormalizeRelative(headRelative);
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
}

}  // namespace

std::string ComposeWinntSif(std::string_view computerName, std::string_view headRelative,
                            std::string_view platformName) {
    const std::string computer(computerName);
    const std::string head = SharePath(headRelative);
    // For computer SRV and head WIA_RIS\\XP, source is SRV\\WIA_RIS_SHARE\\WIA_RIS\\XP; OriSrc
    // prefixes two more backslashes to it.
    const std::string source = computer + "\\" + kShare + "\\" + head;
    // Every line ends in TAB CR LF: setup reads the values up to the blank.
    const std::string lines[] = {
        "[data]",
        "floppyless = \"1\"",
        "msdosinitiated = \"1\"",
        "; Needed for second stage",
        "OriSrc = \"\\\\" + source + "\"",
        "OriTyp = \"4\"",
        "LocalSourceOnCD = 1",
        "DisableAdminAccountOnDomainJoin = 1",
        "",
        "[SetupData]",
        "OsLoadOptions = \"/fastdetect\"",
        "; Needed for first stage",
        "SetupSourceDevice = \"\\Device\\LanmanRedirector\\" + source + "\"",
        "Architecture = \"" + std::string(platformName) + "\"",
        "",
        "[UserData]",
        "ComputerName = *",
        "",
        "[RemoteInstall]",
        "Repartition = no",
        "UseWholeDisk = no",
        "",
        "[Unattended]",
        "OemPreinstall = yes",
        "OemPnpDriversPath = \\Drivers\\NIC",
        ";DriverSigningPolicy = Ignore",
        "",
    };
    std::string text;
    for (const std::string& line : lines) text += line + "\t\r\n";
    return text;
}

bool WriteWinntSif(const std::string& root, std::string_view headRelative, std::string_view computerName,
                   std::string_view platformName) {
    const std::string relative = NormalizeRelative(headRelative) + "/_QUILO_/winnt.sif";
    const std::string shown = ShownPath(root, relative);
    // The directory is created first because the file's path lies inside it; either failure logs
    // the same error line and returns false.
    if (!MakeDirectories(root, NormalizeRelative(headRelative) + "/_QUILO_") ||
        WriteFile(root, relative, ComposeWinntSif(computerName, headRelative, platformName), WriteMode::kReplace) !=
            WriteResult::kWritten) {
        LogLine(kLogEvent, "BINL Err: Creating %s", shown.c_str());
        return false;
    }
    LogLine(kLogEvent, "BINL Inf: Created\t\tOK, %s", shown.c_str());
    return true;
}

}  // namespace quilo::binl
