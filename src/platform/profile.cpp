#include "platform/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/unique_fd.h"

namespace quilo {
namespace {

std::string_view Trim(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

std::optional<std::string_view> SectionName(std::string_view line) {
    line = Trim(line);
    if (line.size() < 2 || line.front() != '[') return std::nullopt;
    auto close = line.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return Trim(line.substr(1, close - 1));
}

struct KeyValue {
    std::string_view key;
    std::string_view value;
};

std::optional<KeyValue> SplitKey(std::string_view line) {
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    KeyValue kv{Trim(line.substr(0, eq)), Trim(line.substr(eq + 1))};
    if (kv.value.size() >= 2 && (kv.value.front() == '"' || kv.value.front() == '\'') &&
        kv.value.back() == kv.value.front())
        kv.value = kv.value.substr(1, kv.value.size() - 2);
    return kv;
}

struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    timespec mtime{};
    bool operator==(const FileStamp& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

bool Recent(const FileStamp& stamp) {
    timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec - stamp.mtime.tv_sec < 2;
}

std::optional<FileStamp> StampOf(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

std::string Lowered(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lowered;
}

// Where the sections and keys of a file are, so that a lookup or a write costs
// a hash lookup rather than a scan of every line: the lease table alone can
// hold thousands of keys, each written on its own.
struct SectionEntry {
    size_t header = 0;  // line of "[name]"
    size_t end = 0;     // one past the body's last line
    // Lowered key -> line, counted from the header so that a line inserted in
    // an earlier section moves only the header.
    std::unordered_map<std::string, size_t> keys;
};

// One file as lines without their line ends.
struct ProfileFile {
    std::vector<std::string> lines;
    std::string eol = "\n";
    std::optional<FileStamp> stamp;
    std::optional<std::string> raw;  // the text last read; none after a save from here
    bool savedHere = false;          // stamp is that of our own last save
    bool dirty = false;

    void Parse(const std::string& text) {
        lines.clear();
        indexed_ = false;
        textValid_ = false;
        eol = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(start, end - start);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(std::move(line));
            start = end + 1;
        }
    }

    // Line of the key in the first section of that name, or none.
    std::optional<size_t> Find(std::string_view section, std::string_view key) {
        SectionEntry* entry = Section(section);
        if (!entry) return std::nullopt;
        auto it = entry->keys.find(Lowered(key));
        if (it == entry->keys.end()) return std::nullopt;
        return entry->header + it->second;
    }

    void Set(std::string_view section, std::string_view key, std::string_view value) {
        std::string line = std::string(key) + "=" + std::string(value);
        dirty = true;
        SectionEntry* entry = Section(section);
        if (!entry) {
            if (!lines.empty() && !Trim(lines.back()).empty()) InsertLine(lines.size(), std::string());
            InsertLine(lines.size(), "[" + std::string(section) + "]");
            InsertLine(lines.size(), std::move(line));
            indexed_ = false;
            return;
        }
        if (auto at = Find(section, key)) {
            ReplaceLine(*at, std::move(line));  // same key, so the index holds
            return;
        }
        size_t insert = entry->end;
        while (insert > entry->header + 1 && Trim(lines[insert - 1]).empty()) --insert;
        InsertLine(insert, std::move(line));
        // Only blank lines of this body follow the insert point, so no key of
        // this section moves; later sections move down one line.
        entry->keys.emplace(Lowered(key), insert - entry->header);
        const size_t position = static_cast<size_t>(entry - sections_.data());
        ++entry->end;
        for (size_t i = position + 1; i < sections_.size(); ++i) {
            ++sections_[i].header;
            ++sections_[i].end;
        }
    }

    bool Erase(std::string_view section, std::string_view key) {
        auto at = Find(section, key);
        if (!at) return true;
        lines.erase(lines.begin() + static_cast<long>(*at));
        indexed_ = false;
        textValid_ = false;
        dirty = true;
        return true;
    }

    // The text of the lines, each ended by the file's line end. It is kept
    // between saves: a line changed to one of the same length (a lease time,
    // a MAC address) is copied into place and a line added at the end of the
    // file is appended, so that saving a large file (15,000 leases make
    // 2.8 MB in 60,000 lines) does not rebuild it line by line every time.
    const std::string& Text() {
        if (!textValid_) RebuildText();
        return text_;
    }

private:
    void RebuildText() {
        size_t size = 0;
        for (const auto& line : lines) size += line.size() + eol.size();
        text_.clear();
        text_.reserve(size);
        offsets_.clear();
        offsets_.reserve(lines.size());
        for (const auto& line : lines) {
            offsets_.push_back(text_.size());
            text_ += line;
            text_ += eol;
        }
        textValid_ = true;
    }

    void ReplaceLine(size_t at, std::string line) {
        if (textValid_ && line.size() == lines[at].size())
            text_.replace(offsets_[at], line.size(), line);
        else
            textValid_ = false;
        lines[at] = std::move(line);
    }

    void InsertLine(size_t at, std::string line) {
        if (textValid_ && at == lines.size()) {
            offsets_.push_back(text_.size());
            text_ += line;
            text_ += eol;
        } else {
            textValid_ = false;
        }
        lines.insert(lines.begin() + static_cast<long>(at), std::move(line));
    }

    SectionEntry* Section(std::string_view section) {
        if (!indexed_) BuildIndex();
        auto it = firstSection_.find(Lowered(section));
        return it == firstSection_.end() ? nullptr : &sections_[it->second];
    }

    // Same rules as a scan: lines before the first header belong to no
    // section, and the first section and the first key of a name win.
    void BuildIndex() {
        sections_.clear();
        firstSection_.clear();
        for (size_t i = 0; i < lines.size(); ++i) {
            if (auto name = SectionName(lines[i])) {
                if (!sections_.empty()) sections_.back().end = i;
                firstSection_.emplace(Lowered(*name), sections_.size());
                sections_.push_back(SectionEntry{i, lines.size(), {}});
            } else if (!sections_.empty()) {
                if (auto kv = SplitKey(lines[i])) sections_.back().keys.emplace(Lowered(kv->key), i - sections_.back().header);
            }
        }
        indexed_ = true;
    }

    std::vector<SectionEntry> sections_;
    std::unordered_map<std::string, size_t> firstSection_;
    bool indexed_ = false;
    std::string text_;             // Text(), while textValid_
    std::vector<size_t> offsets_;  // where each line starts in text_
    bool textValid_ = false;
};

bool ReadWhole(const std::string& path, std::string& out) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) return false;
        if (n == 0) return true;
        out.append(buffer, static_cast<size_t>(n));
    }
}

bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The file a save replaces: the target of a symbolic link, so that the link
// itself stays in place.
std::string ReplacedPath(const std::string& path) {
    char resolved[PATH_MAX];
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::realpath(path.c_str(), resolved)) return resolved;
    return path;
}

std::string DirectoryOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The replacement carries the old file's mode, owner and group: the file
// holds passwords, and a save must never widen who may read it.
bool TakeOverAttributes(int fd, const std::string& path) {
    struct stat old;
    if (::stat(path.c_str(), &old) != 0) return errno == ENOENT;  // a new file stays 0600
    if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) && ::fchown(fd, old.st_uid, old.st_gid) != 0)
        return false;
    return ::fchmod(fd, old.st_mode & 07777) == 0;
}

// Replaces the file as a whole through a temporary beside it, or leaves it
// untouched: the file is never rewritten in place, since a full disk would
// cut it mid-line and take the service list, the passwords and the leases
// with it.
bool StoreFile(const std::string& requested, const std::string& text) {
    const std::string path = ReplacedPath(requested);
    std::string temp = path + ".XXXXXX";
    UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));  // mode 0600
    if (!fd) return false;
    bool ok = TakeOverAttributes(fd.get(), path) && WriteAll(fd.get(), text) && ::fsync(fd.get()) == 0;
    ok = ::close(fd.release()) == 0 && ok;
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    // The rename reaches the disk with the directory.
    UniqueFd dir(::open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) ::fsync(dir.get());
    return true;
}

class ProfileCache {
public:
    ProfileFile& Load(const std::string& path) {
        auto& file = files_[path];
        if (file.dirty) return file;
        auto stamp = StampOf(path);
        // File times are coarse: a file rewritten within the same tick with the
        // same size looks unchanged, so recent files are compared by content.
        // A file just saved from here is recent after every save; its stamp
        // (a new inode each time) tells it apart, and re-reading megabytes of
        // leases after each of their saves would double the cost of a save.
        if (stamp && file.stamp && *stamp == *file.stamp && (file.savedHere || !Recent(*stamp))) return file;
        std::string text;
        if (!stamp || !ReadWhole(path, text)) text.clear();
        if (!file.raw || text != *file.raw || file.lines.empty()) {
            file.Parse(text);
            file.raw = std::move(text);
        }
        file.stamp = stamp;
        file.savedHere = false;
        return file;
    }

    bool Flush(const std::string& path) {
        auto it = files_.find(path);
        if (it == files_.end() || !it->second.dirty) return true;
        // A failed save keeps the changes in memory, still dirty: the next
        // write or flush tries again, and readers see the values meanwhile.
        if (!StoreFile(path, it->second.Text())) return false;
        it->second.raw.reset();
        it->second.dirty = false;
        it->second.stamp = StampOf(path);
        it->second.savedHere = true;
        return true;
    }

    bool FlushAll() {
        bool ok = true;
        std::vector<std::string> paths;
        for (auto& [path, file] : files_)
            if (file.dirty) paths.push_back(path);
        for (auto& path : paths) ok = Flush(path) && ok;
        return ok;
    }

    void Forget(const std::string& path) { files_.erase(path); }

    std::mutex mutex;
    int batchDepth = 0;

private:
    std::map<std::string, ProfileFile> files_;
};

ProfileCache& Cache() {
    static ProfileCache cache;
    return cache;
}

}  // namespace

std::string GetProfileString(const std::string& path, std::string_view section, std::string_view key,
                             std::string_view defaultValue, size_t maxLength) {
    auto& cache = Cache();
    std::lock_guard lock(cache.mutex);
    auto& file = cache.Load(path);
    std::string value(defaultValue);
    if (auto at = file.Find(section, key)) value = std::string(SplitKey(file.lines[*at])->value);
    if (value.size() > maxLength) value.resize(maxLength);
    return value;
}

bool WriteProfileString(const std::string& path, std::string_view section, std::string_view key,
                        std::string_view value) {
    auto& cache = Cache();
    std::lock_guard lock(cache.mutex);
    cache.Load(path).Set(section, key, value);
    return cache.batchDepth > 0 || cache.Flush(path);
}

bool DeleteProfileKey(const std::string& path, std::string_view section, std::string_view key) {
    auto& cache = Cache();
    std::lock_guard lock(cache.mutex);
    cache.Load(path).Erase(section, key);
    return cache.batchDepth > 0 || cache.Flush(path);
}

bool TruncateProfile(const std::string& path) {
    auto& cache = Cache();
    std::lock_guard lock(cache.mutex);
    cache.Forget(path);
    return StoreFile(path, "");
}

ProfileBatch::ProfileBatch() {
    std::lock_guard lock(Cache().mutex);
    ++Cache().batchDepth;
}

ProfileBatch::~ProfileBatch() {
    auto& cache = Cache();
    std::lock_guard lock(cache.mutex);
    if (--cache.batchDepth == 0) cache.FlushAll();
}

bool ProfileBatch::FlushAll() {
    std::lock_guard lock(Cache().mutex);
    return Cache().FlushAll();
}

}  // namespace quilo
