#include "tftp/directory_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include "core/paths.h"
#include "platform/confined_open.h"
#include "platform/unique_fd.h"

namespace quilo::tftp {
namespace {

std::atomic<bool> g_listing{false};

std::string ShortDate(time_t when) {
    tm local;
    ::localtime_r(&when, &local);
    char text[64];
    if (std::strftime(text, sizeof text, "%x", &local) == 0) return {};
    return text;
}

void WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

}  // namespace

void WriteDirectoryList() {
    if (g_listing.exchange(true)) return;
    const std::string root = WorkingDirectory();
    // Opened beneath the root: a link planted as dir.txt must not make the
    // service truncate a file elsewhere.
    UniqueFd out = OpenRegularBeneath(root, "dir.txt", O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK);
    if (out) {
        std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(root.c_str()), ::closedir);
        while (dir) {
            dirent* entry = ::readdir(dir.get());
            if (!entry) break;
            struct stat st;
            if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, 0) != 0 || S_ISDIR(st.st_mode)) continue;
            // Sizes above 2 GiB would read negative as a signed 32-bit number;
            // the full size is written instead.
            char line[512];
            std::snprintf(line, sizeof line, "%s\t%s\t%lld\r\n", entry->d_name, ShortDate(st.st_mtime).c_str(),
                          static_cast<long long>(st.st_size));
            WriteAll(out.get(), line);
        }
    }
    g_listing = false;
}

}  // namespace quilo::tftp
