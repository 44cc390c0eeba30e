// The MOUNT and NFS programs on loopback servers, asked by an in-test client:
// handles, names, links, mounts, listings, large files, writes and the
// version rules.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "fileserv/mount_program.h"
#include "fileserv/nfs_program.h"
#include "platform/mode_store.h"
#include "rpc_test_client.h"
#include "testkit/test_environment.h"

namespace quilo::fileserv {
namespace {

using namespace test;
using quilo::test::TempDir;

// stable_how values of WRITE: 0 asks for an unstable write, 2 for a file-sync write.
constexpr uint32_t kUnstable = 0, kFileSync = 2;

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A reply's results (what follows the accept status), readable as XDR.
struct Results {
    // 99 stays when Ask gets no usable reply, so a test comparing acceptStatus sees the failure.
    uint32_t acceptStatus = 99;
    Bytes bytes;
    I_Stream in;
    // v starts at 0, so nothing stale is returned when Read32 fills nothing; the list loops below
    // stop on such a 0.
    uint32_t U32() {
        uint32_t v = 0;
        in.Read32(v);
        return v;
    }
    uint64_t U64() {
        uint64_t v = 0;
        in.Read64(v);
        return v;
    }
    // XDR pads opaque data to four bytes, so a length of 5 consumes 8 bytes while 5 are returned;
    // a reply too short gives an empty result.
    Bytes Opaque() {
        const uint32_t n = U32();
        const uint8_t* p = in.Take(XdrPadded(n));
        return p ? Bytes(p, p + n) : Bytes();
    }
    // post_op_attr; gives the type (0 when absent) and keeps size and fileid.
    uint32_t PostOpAttr(uint64_t* size = nullptr, uint64_t* fileid = nullptr) {
        // Fields follow the fattr3 order: type, mode, nlink, uid, gid, 64-bit size, 64-bit used,
        // rdev as two words, 64-bit fsid, 64-bit fileid, then three times of two words each, all
        // consumed so the stream lands on the next result.
        if (!U32()) return 0;
        const uint32_t type = U32();
        U32(); U32(); U32(); U32();  // mode, nlink, uid, gid
        const uint64_t s = U64();
        U64(); U32(); U32(); U64();  // used, rdev, fsid
        const uint64_t id = U64();
        for (int i = 0; i < 6; ++i) U32();
        if (size) *size = s;
        if (fileid) *fileid = id;
        return type;
    }
    // wcc_data: an optional before-image of 64-bit size and two two-word times, then
    // post-operation attributes.
    void Wcc() {
        if (U32()) { U64(); U32(); U32(); U32(); U32(); }
        PostOpAttr();
    }
};

// An nfs_fh3 is the handle as variable-length opaque; DirOp appends the name to form diropargs3.
Bytes Handle3(const Bytes& handle) { return Xdr().Opaque(handle).bytes; }
Bytes DirOp(const Bytes& handle, const std::string& name) { return Xdr().Opaque(handle).Opaque(Text(name)).bytes; }
// sattr3 with only a mode (or nothing) and optionally a size.
Bytes Sattr(std::optional<uint32_t> mode = std::nullopt, std::optional<uint64_t> size = std::nullopt) {
    // Fields are mode, uid, gid, size, atime, mtime, each led by a set flag; uid and gid are never
    // set, and the two trailing zeros leave both times unchanged.
    Xdr x;
    if (mode) x.U32(1).U32(*mode); else x.U32(0);
    x.U32(0).U32(0);
    if (size) x.U32(1).U64(*size); else x.U32(0);
    return x.U32(0).U32(0).bytes;
}

class NfsProgramsTest : public ::testing::Test {
protected:
    // Each test starts from a ten-byte a/b/file.bin and a top file, served read-write.
    void SetUp() override {
        std::filesystem::create_directories(root_.File("a/b"));
        root_.Write("top.txt", "top level\n");
        root_.Write("a/b/file.bin", "0123456789");
        Start(false);
    }

    // Servers bind loopback port 0 so the system picks free ports, read back through Slot; both
    // programs share one NfsExport, which lets MNT handles work at NFS. A second call replaces
    // servers and programs and reconnects both clients.
    void Start(bool readOnly) {
        nfsServer_ = std::make_unique<CRPCServer>();
        mountServer_ = std::make_unique<CRPCServer>();
        NfsConfig config;
        config.versionBits = 3;
        config.readOnly = readOnly;
        auto exported = std::make_shared<NfsExport>(root_.path(), 1000, 100, readOnly);
        nfs_ = std::make_unique<CRPCProg_NFS>(config, exported);
        mount_ = std::make_unique<CRPCProg_Mount>(exportName_, exported);
        const in_addr_t loopback = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(nfsServer_->Bind(nfs_.get(), loopback, 0, kTransportStream, 5), kTransportStream);
        ASSERT_EQ(mountServer_->Bind(mount_.get(), loopback, 0, kTransportStream, 5), kTransportStream);
        ASSERT_TRUE(nfsClient_.Connect(nfsServer_->Slot(3).streamPort));
        ASSERT_TRUE(mountClient_.Connect(mountServer_->Slot(5).streamPort));
    }

    // One xid counter serves every call in the process, so each call gets a fresh id. The accept
    // status sits at offset 20, after xid, message type, reply status and a verifier of flavour
    // and zero length, and results start at 24; a missing or short reply leaves acceptStatus 99
    // and no bytes.
    static Results Ask(RpcTcpClient& client, uint32_t program, uint32_t version, uint32_t procedure,
                       const Bytes& args) {
        static uint32_t xid = 100;
        Results r;
        if (!client.Send(Record(Call(++xid, program, version, procedure, args)))) return r;
        auto reply = client.ReadRecord(10000);
        if (!reply || reply->size() < 24) return r;
        r.acceptStatus = ToWords(Bytes(reply->begin() + 20, reply->begin() + 24))[0];
        r.bytes.assign(reply->begin() + 24, reply->end());
        r.in = I_Stream(r.bytes.data(), r.bytes.size());
        return r;
    }
    Results Nfs(uint32_t procedure, const Bytes& args, uint32_t version = 3) {
        return Ask(nfsClient_, 100003, version, procedure, args);
    }
    Results Mount(uint32_t procedure, const Bytes& args, uint32_t version = 3) {
        return Ask(mountClient_, 100005, version, procedure, args);
    }
    // MNT version 3: the 64-byte handle of a directory.
    Bytes Mnt(const std::string& directory) {
        // MNT is procedure 1 of the MOUNT program 100005; a status of 0 is followed by the handle
        // as opaque.
        Results r = Mount(1, Xdr().Opaque(Text(directory)).bytes);
        EXPECT_EQ(r.U32(), 0u) << directory;
        return r.Opaque();
    }
    // The first result word is the reply's nfsstat3.
    uint32_t Status(uint32_t procedure, const Bytes& args) { return Nfs(procedure, args).U32(); }
    // Procedure 3 is LOOKUP; an error gives an empty handle, which a following call answers with a
    // bad-handle status.
    Bytes Lookup(const Bytes& folder, const std::string& name) {
        Results r = Nfs(3, DirOp(folder, name));
        if (r.U32() != 0) return {};
        return r.Opaque();
    }
    // GETATTR (procedure 1) gives the type as the first attribute word: 2 for a directory, 5 for a
    // link, 7 for a FIFO; 0 stands for any error.
    uint32_t TypeOf(const Bytes& handle) {
        Results r = Nfs(1, Handle3(handle));
        return r.U32() == 0 ? r.U32() : 0;
    }
    // READ (procedure 6) results are attributes, count, eof flag and data; the count must match
    // the data length.
    std::string ReadAll(const Bytes& handle, uint64_t offset, uint32_t count, bool* eof = nullptr) {
        Results r = Nfs(6, Xdr().Opaque(handle).U64(offset).U32(count).bytes);
        if (r.U32() != 0) return "<error>";
        r.PostOpAttr();
        const uint32_t n = r.U32();
        const uint32_t e = r.U32();
        if (eof) *eof = e != 0;
        const Bytes data = r.Opaque();
        EXPECT_EQ(data.size(), n);
        return std::string(data.begin(), data.end());
    }

    TempDir root_;
    std::string exportName_ = "/export";
    std::unique_ptr<CRPCProg_NFS> nfs_;
    std::unique_ptr<CRPCProg_Mount> mount_;
    std::unique_ptr<CRPCServer> nfsServer_, mountServer_;
    RpcTcpClient nfsClient_, mountClient_;
};

TEST_F(NfsProgramsTest, OnlyHandlesThisRunIssuedAreAccepted) {
    const Bytes root = Mnt("/export");
    ASSERT_EQ(root.size(), 64u);
    EXPECT_EQ(TypeOf(root), 2u);
    // Each altered handle keeps the 64-byte length, so only its content can make it stale: byte 17
    // flipped, only the first byte kept, byte 40 set, or the first byte flipped.
    Bytes changed = root;
    changed[17] ^= 1;
    Bytes forged(64, 0);
    forged[0] = root[0];
    Bytes tail = root;
    tail[40] = 1;
    Bytes otherIndex = root;
    otherIndex[0] ^= 1;
    // A separate HandleTable issues handles with another key, so its root handle has the right
    // shape but was never issued by this export.
    HandleTable previousRun;  // another key, as after a restart
    previousRun.GetHandle("a");
    const FileHandle old = previousRun.GetHandle("");
    struct Case {
        const char* name;
        Bytes handle;
        uint32_t status;
    };
    const Case cases[] = {
        {"changed tag byte", changed, kNfsErrStale},
        {"index and zeros", forged, kNfsErrStale},
        {"a byte set behind the tag", tail, kNfsErrStale},
        {"another index with this tag", otherIndex, kNfsErrStale},
        {"a handle of a previous run", Bytes(old.begin(), old.end()), kNfsErrStale},
        {"32 bytes in version 3", Bytes(root.begin(), root.begin() + 32), kNfsErrBadHandle},
        {"empty", {}, kNfsErrBadHandle},
    };
    // Wrong content gives STALE, while a wrong length (32 bytes in version 3, or none) gives
    // BADHANDLE.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Status(1, Handle3(c.handle)), c.status);
    }
    // Longer than nfs_fh3 allows: garbage arguments, and the connection serves on.
    EXPECT_EQ(Nfs(1, Handle3(Bytes(65, 0))).acceptStatus, 4u);
    EXPECT_EQ(TypeOf(root), 2u);

    // A removed file's handle goes stale, and a new file of that name gets another.
    const Bytes file = Lookup(Lookup(Lookup(root, "a"), "b"), "file.bin");
    ASSERT_EQ(file.size(), 64u);
    EXPECT_EQ(Status(12, DirOp(Lookup(Lookup(root, "a"), "b"), "file.bin")), kNfsOk);
    EXPECT_EQ(Status(1, Handle3(file)), kNfsErrStale);
    root_.Write("a/b/file.bin", "new");
    const Bytes again = Lookup(Lookup(Lookup(root, "a"), "b"), "file.bin");
    EXPECT_NE(again, file);
    EXPECT_EQ(ReadAll(again, 0, 100), "new");
}

TEST_F(NfsProgramsTest, NamesNeverLeaveTheExport) {
    const Bytes root = Mnt("/export");
    const Bytes a = Lookup(root, "a");
    const Bytes sub = Mnt("/export/a/b");
    // At the export root ".." resolves to the root itself, and a folder's ".." gives the same
    // handle as looking it up by name, also from a mount made below the export.
    EXPECT_EQ(Lookup(root, ".."), root);
    EXPECT_EQ(Lookup(root, "."), root);
    EXPECT_EQ(Lookup(a, ".."), root);
    EXPECT_EQ(Lookup(sub, ".."), a);
    EXPECT_EQ(Lookup(Lookup(sub, ".."), ".."), root);

    const std::string longName(256, 'n');
    struct Case {
        const char* name;
        uint32_t procedure;
        Bytes args;
        uint32_t status;
    };
    // A name holding "/" or NUL, or an empty one, is ACCES; 256 bytes is NAMETOOLONG; "." or ".."
    // as a name to create or as a rename target is EXIST; removing or renaming away "." or ".." is
    // ACCES. Wrong case is NOENT, so names match exactly.
    const Case cases[] = {
        {"LOOKUP a path", 3, DirOp(root, "a/b"), kNfsErrAcces},
        {"LOOKUP empty", 3, DirOp(root, ""), kNfsErrAcces},
        {"LOOKUP wrong case", 3, DirOp(root, "TOP.txt"), kNfsErrNoEnt},
        {"LOOKUP in a file", 3, DirOp(Lookup(root, "top.txt"), "x"), kNfsErrNotDir},
        {"CREATE .", 8, Xdr().Raw(DirOp(root, ".")).U32(0).Raw(Sattr()).bytes, kNfsErrExist},
        {"CREATE ..", 8, Xdr().Raw(DirOp(root, "..")).U32(1).Raw(Sattr()).bytes, kNfsErrExist},
        {"CREATE a path", 8, Xdr().Raw(DirOp(root, "../escaped-by-nfs")).U32(0).Raw(Sattr()).bytes, kNfsErrAcces},
        {"CREATE a NUL", 8, Xdr().Raw(DirOp(root, std::string("x\0y", 3))).U32(0).Raw(Sattr()).bytes,
         kNfsErrAcces},
        {"CREATE 256 bytes", 8, Xdr().Raw(DirOp(root, longName)).U32(0).Raw(Sattr()).bytes, kNfsErrNameTooLong},
        {"MKDIR ..", 9, Xdr().Raw(DirOp(root, "..")).Raw(Sattr()).bytes, kNfsErrExist},
        {"MKDIR existing", 9, Xdr().Raw(DirOp(root, "a")).Raw(Sattr()).bytes, kNfsErrExist},
        {"REMOVE ..", 12, DirOp(a, ".."), kNfsErrAcces},
        {"RMDIR .", 13, DirOp(a, "."), kNfsErrAcces},
        {"RMDIR not empty", 13, DirOp(root, "a"), kNfsErrNotEmpty},
        {"REMOVE a folder", 12, DirOp(root, "a"), kNfsErrIsDir},
        {"RENAME to ..", 14, Xdr().Raw(DirOp(root, "top.txt")).Raw(DirOp(a, "..")).bytes, kNfsErrExist},
        {"RENAME ..", 14, Xdr().Raw(DirOp(a, "..")).Raw(DirOp(root, "x")).bytes, kNfsErrAcces},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Status(c.procedure, c.args), c.status);
    }
    // top.txt must survive the rename onto "..", and the create of "../escaped-by-nfs" must leave
    // nothing beside the export folder.
    EXPECT_TRUE(std::filesystem::exists(root_.File("top.txt")));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(root_.path()).parent_path() / "escaped-by-nfs"));
}

TEST_F(NfsProgramsTest, LinksOnTheDiskAreShownNeverFollowedAndFifosDoNotHang) {
    // The link points outside the export; it must show as type 5 whose text READLINK returns,
    // while LOOKUP through it, READ of it and MNT of it answer not-a-directory or invalid instead
    // of following it.
    ASSERT_EQ(::symlink("/etc", root_.File("out").c_str()), 0);
    // A plain open of a FIFO blocks until the other end opens, so READ and WRITE on it must answer
    // INVAL at once; READLINK on a regular file is INVAL as well.
    ASSERT_EQ(::mkfifo(root_.File("pipe").c_str(), 0644), 0);
    const Bytes root = Mnt("/export");
    const Bytes out = Lookup(root, "out");
    ASSERT_EQ(out.size(), 64u);
    EXPECT_EQ(TypeOf(out), 5u);
    Results link = Nfs(5, Handle3(out));
    EXPECT_EQ(link.U32(), 0u);
    link.PostOpAttr();
    EXPECT_EQ(link.Opaque(), Text("/etc"));
    EXPECT_EQ(Status(3, DirOp(out, "passwd")), kNfsErrNotDir);
    EXPECT_EQ(Status(6, Xdr().Opaque(out).U64(0).U32(10).bytes), kNfsErrInval);
    EXPECT_EQ(Mount(1, Xdr().Opaque(Text("/export/out")).bytes).U32(), kNfsErrNotDir);

    const Bytes pipe = Lookup(root, "pipe");
    EXPECT_EQ(TypeOf(pipe), 7u);
    EXPECT_EQ(Status(6, Xdr().Opaque(pipe).U64(0).U32(10).bytes), kNfsErrInval);
    EXPECT_EQ(Status(7, Xdr().Opaque(pipe).U64(0).U32(1).U32(2).Opaque({'x'}).bytes), kNfsErrInval);
    EXPECT_EQ(Status(5, Handle3(Lookup(root, "top.txt"))), kNfsErrInval);
}

TEST_F(NfsProgramsTest, MountsBelowTheExportAndManyMountsAreNeverRefused) {
    struct Case {
        const char* directory;
        uint32_t status;
    };
    // Any path below the export naming a folder mounts, also with a trailing or doubled slash; a
    // file gives 20 and everything else 2, including "." or ".." segments, another case and names
    // that only start like the export.
    const Case cases[] = {
        {"/export", 0}, {"/export/", 0}, {"/export/a/b", 0}, {"/export//a", 0}, {"/export/top.txt", 20},
        {"/export/zz", 2}, {"/export/../etc", 2}, {"/export/a/./b", 2}, {"/Export", 2}, {"/exp1", 2},
        {"/exp2", 2}, {"/exportx", 2}, {"", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.directory);
        EXPECT_EQ(Mount(1, Xdr().Opaque(Text(c.directory)).bytes).U32(), c.status);
    }
    // With the four accepted mounts above, 154 mounts are made and none is refused; DUMP
    // (procedure 2) then lists 100 records, the last being the latest mount. Each record is a
    // follow flag, a host name and a directory.
    for (int i = 0; i < 150; ++i) {
        std::filesystem::create_directories(root_.File("m/" + std::to_string(i)));
        ASSERT_EQ(Mnt("/export/m/" + std::to_string(i)).size(), 64u) << i;
    }
    Results dump = Mount(2, {});
    int records = 0;
    std::string last;
    while (dump.U32() == 1) {
        dump.Opaque();
        const Bytes directory = dump.Opaque();
        last.assign(directory.begin(), directory.end());
        ++records;
    }
    EXPECT_EQ(records, 100);
    EXPECT_EQ(last, "/export/m/149");
    // EXPORT names only the configured export; version 1 gives 32 bytes.
    Results exports = Mount(5, {});
    // The EXPORT reply is one entry flag, the name, an empty group list and a closing zero.
    EXPECT_EQ(exports.U32(), 1u);
    EXPECT_EQ(exports.Opaque(), Text("/export"));
    EXPECT_EQ(exports.U32(), 0u);
    EXPECT_EQ(exports.U32(), 0u);
    // MOUNT version 1 returns a fixed 32-byte handle with no length word, so exactly 32 bytes
    // follow the status.
    Results v1 = Mount(1, Xdr().Opaque(Text("/export")).bytes, 1);
    EXPECT_EQ(v1.U32(), 0u);
    EXPECT_EQ(v1.in.BytesLeft(), 32u);
}

TEST_F(NfsProgramsTest, ListingsHonourCookiesAndCounts) {
    std::filesystem::create_directories(root_.File("big"));
    for (int i = 0; i < 3000; ++i) root_.Write("big/entry-" + std::to_string(i), "");
    const Bytes root = Mnt("/export");
    const Bytes big = Lookup(root, "big");
    std::set<std::string> seen;
    uint64_t cookie = 0;
    bool eof = false;
    int calls = 0;
    // READDIR (procedure 16) is repeated from the last cookie until eof; each reply must fit the
    // 4096-byte count and no name may repeat. The 3000 files plus "." and ".." give 3002 names,
    // and the cap of 1000 calls ends a loop that never reaches eof.
    while (!eof && calls < 1000) {
        ++calls;
        Results r = Nfs(16, Xdr().Opaque(big).U64(cookie).U64(0).U32(4096).bytes);
        ASSERT_EQ(r.U32(), 0u);
        r.PostOpAttr();
        r.U64();
        // Each entry is a follow flag, fileid, name and cookie; the list ends with 0, followed by
        // the eof flag.
        while (r.U32() == 1) {
            r.U64();
            const Bytes name = r.Opaque();
            cookie = r.U64();
            EXPECT_TRUE(seen.insert(std::string(name.begin(), name.end())).second);
        }
        eof = r.U32() != 0;
        EXPECT_LE(r.bytes.size(), 4096u);
    }
    EXPECT_TRUE(eof);
    EXPECT_EQ(seen.size(), 3002u);
    EXPECT_GT(calls, 10);

    // READDIRPLUS: ten entries a call; 25 files and "." and ".." take three.
    std::filesystem::create_directories(root_.File("few"));
    for (int i = 0; i < 25; ++i) root_.Write("few/f" + std::to_string(i), "x");
    const Bytes few = Lookup(root, "few");
    cookie = 0;
    std::vector<int> perCall;
    for (int call = 0; call < 3; ++call) {
        // Each READDIRPLUS entry also carries attributes and a present 64-byte handle; eof must be
        // set on the third reply only.
        Results r = Nfs(17, Xdr().Opaque(few).U64(cookie).U64(0).U32(8192).U32(65536).bytes);
        ASSERT_EQ(r.U32(), 0u);
        r.PostOpAttr();
        r.U64();
        int entries = 0;
        while (r.U32() == 1) {
            r.U64();
            const Bytes name = r.Opaque();
            cookie = r.U64();
            EXPECT_NE(r.PostOpAttr(), 0u);
            EXPECT_EQ(r.U32(), 1u);
            EXPECT_EQ(r.Opaque().size(), 64u);
            ++entries;
        }
        perCall.push_back(entries);
        EXPECT_EQ(r.U32(), call == 2 ? 1u : 0u);
    }
    EXPECT_EQ(perCall, (std::vector<int>{10, 10, 7}));
    // A count too small for one entry.
    EXPECT_EQ(Status(16, Xdr().Opaque(big).U64(0).U64(0).U32(100).bytes), kNfsErrTooSmall);
}

TEST_F(NfsProgramsTest, LargeFilesExtremeOffsetsAndCounts) {
    {
        // A 4-byte write ending at 5 GiB makes a sparse file whose size needs more than 32 bits.
        UniqueFd fd(::open(root_.File("huge").c_str(), O_WRONLY | O_CREAT, 0644));
        ASSERT_EQ(::pwrite(fd.get(), "tail", 4, (5ll << 30) - 4), 4);
    }
    const Bytes root = Mnt("/export");
    const Bytes huge = Lookup(root, "huge");
    Results attributes = Nfs(1, Handle3(huge));
    ASSERT_EQ(attributes.U32(), 0u);
    // After the status come type, mode, nlink, uid and gid; the next 64-bit word is the size.
    attributes.U32(); attributes.U32(); attributes.U32(); attributes.U32(); attributes.U32();
    EXPECT_EQ(attributes.U64(), 5ull << 30);
    bool eof = false;
    EXPECT_EQ(ReadAll(huge, (5ull << 30) - 4, 100, &eof), "tail");
    EXPECT_TRUE(eof);
    // Reading at the end gives no data and eof; offset 2^64-1 with the largest count also gives
    // nothing, and a read at 4 GiB is cut to kReadMax bytes without eof, as a further GiB follows.
    EXPECT_EQ(ReadAll(huge, 5ull << 30, 100, &eof), "");
    EXPECT_TRUE(eof);
    EXPECT_EQ(ReadAll(huge, ~0ull, 0xffffffff, &eof), "");
    EXPECT_EQ(ReadAll(huge, 1ull << 32, 0xffffffff, &eof).size(), kReadMax);
    EXPECT_FALSE(eof);
    const Bytes top = Lookup(root, "top.txt");
    // WRITE (procedure 7) of one byte at 0x7fffffffffffffff would end past the largest file size
    // FSINFO reports below, as would any write at 2^64-1, so both give FBIG.
    EXPECT_EQ(Status(7, Xdr().Opaque(top).U64(0x7fffffffffffffffull).U32(1).U32(0).Opaque({'x'}).bytes),
              kNfsErrFBig);
    EXPECT_EQ(Status(7, Xdr().Opaque(top).U64(~0ull).U32(1).U32(0).Opaque({'x'}).bytes), kNfsErrFBig);

    // FSINFO (procedure 19): the read maximum equals kReadMax, the write maximum and preferred
    // size are at least 8192, and the largest file size is 0x7fffffffffffffff.
    Results info = Nfs(19, Handle3(root));
    ASSERT_EQ(info.U32(), 0u);
    info.PostOpAttr();
    EXPECT_EQ(info.U32(), kReadMax);
    info.U32(); info.U32();
    EXPECT_GE(info.U32(), 8192u);  // wtmax
    EXPECT_GE(info.U32(), 8192u);  // wtpref
    info.U32(); info.U32();
    EXPECT_EQ(info.U64(), 0x7fffffffffffffffull);
}

TEST_F(NfsProgramsTest, CreatesWritesAndRenamesKeepData) {
    const Bytes root = Mnt("/export");
    // how is 0 for unchecked, 1 for guarded and 2 for exclusive; the exclusive case sends an
    // 8-byte verifier instead of attributes.
    const auto create = [&](const std::string& name, uint32_t how, const Bytes& rest) {
        return Status(8, Xdr().Raw(DirOp(root, name)).U32(how).Raw(rest).bytes);
    };
    EXPECT_EQ(create("top.txt", 1, Sattr()), kNfsErrExist);                // GUARDED
    EXPECT_EQ(create("top.txt", 2, Bytes(8, 7)), kNfsErrExist);            // EXCLUSIVE
    EXPECT_EQ(create("top.txt", 0, Sattr(0644)), kNfsOk);                  // UNCHECKED keeps
    EXPECT_EQ(root_.Read("top.txt"), "top level\n");
    EXPECT_EQ(create("top.txt", 0, Sattr(std::nullopt, 3)), kNfsOk);       // with a size
    EXPECT_EQ(root_.Read("top.txt"), "top");
    EXPECT_EQ(create("new.txt", 2, Bytes(8, 7)), kNfsOk);

    const Bytes file = Lookup(root, "new.txt");
    // A 5-byte unstable write returns its count, the committed level and a verifier; the one-byte
    // file-sync write at offset 5 must report level 2, and COMMIT (procedure 21) must return the
    // unstable write's verifier.
    Results unstable = Nfs(7, Xdr().Opaque(file).U64(0).U32(5).U32(kUnstable).Opaque(Text("hello")).bytes);
    ASSERT_EQ(unstable.U32(), 0u);
    unstable.Wcc();
    EXPECT_EQ(unstable.U32(), 5u);
    EXPECT_EQ(unstable.U32(), kUnstable);
    const uint64_t verifier = unstable.U64();
    Results stable = Nfs(7, Xdr().Opaque(file).U64(5).U32(1).U32(kFileSync).Opaque(Text("!")).bytes);
    ASSERT_EQ(stable.U32(), 0u);
    stable.Wcc();
    stable.U32();
    EXPECT_EQ(stable.U32(), kFileSync);
    Results commit = Nfs(21, Xdr().Opaque(file).U64(0).U32(0).bytes);
    ASSERT_EQ(commit.U32(), 0u);
    commit.Wcc();
    EXPECT_EQ(commit.U64(), verifier);
    EXPECT_EQ(root_.Read("new.txt"), "hello!");

    // A folder renamed: handles below it follow; a replaced target goes stale.
    const Bytes deep = Lookup(Lookup(Lookup(root, "a"), "b"), "file.bin");
    // deep, looked up before a is renamed to c, must still read the ten bytes; then new.txt
    // replaces top.txt, after which new.txt's handle reads "hello!" under its new name.
    EXPECT_EQ(Status(14, Xdr().Raw(DirOp(root, "a")).Raw(DirOp(root, "c")).bytes), kNfsOk);
    EXPECT_EQ(ReadAll(deep, 0, 100), "0123456789");
    const Bytes replaced = Lookup(root, "top.txt");
    EXPECT_EQ(Status(14, Xdr().Raw(DirOp(root, "new.txt")).Raw(DirOp(root, "top.txt")).bytes), kNfsOk);
    EXPECT_EQ(Status(1, Handle3(replaced)), kNfsErrStale);
    EXPECT_EQ(ReadAll(file, 0, 100), "hello!");
    EXPECT_EQ(root_.Read("top.txt"), "hello!");

    // SETATTR: size and times are applied.
    Bytes set = Xdr().Opaque(file).U32(0).U32(0).U32(0).U32(1).U64(2).U32(2).U32(1000).U32(0).U32(2).U32(2000).U32(0)
                    .U32(0).bytes;
    // The arguments leave mode, uid and gid unset, set size 2, and set atime 1000 and mtime 2000
    // from the client (time mode 2), with no guard; the handle is new.txt's, now named top.txt, so
    // "hello!" shrinks to "he".
    EXPECT_EQ(Status(2, set), kNfsOk);
    struct stat info;
    ASSERT_EQ(::stat(root_.File("top.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mtime, 2000);
    EXPECT_EQ(info.st_atime, 1000);
    EXPECT_EQ(root_.Read("top.txt"), "he");
}

TEST_F(NfsProgramsTest, SymlinksAreMarkedFilesInTheModeStore) {
    if (!RootSupportsModeStore(root_.path())) GTEST_SKIP() << "no user attributes here";
    const Bytes root = Mnt("/export");
    // SYMLINK (procedure 10) takes the name, attributes with mode 0777 and the target text; on
    // disk the link is a file whose stored mode word is 0x81FF, whose low bits 0x1FF are the 0777
    // sent.
    Results made = Nfs(10, Xdr().Raw(DirOp(root, "ln")).Raw(Sattr(0777)).Opaque(Text("a/b/file.bin")).bytes);
    ASSERT_EQ(made.U32(), 0u);
    UniqueFd fd(::open(root_.File("ln").c_str(), O_RDONLY));
    EXPECT_EQ(ReadModeWord(fd.get()), std::optional<uint16_t>(0x81FF));
    const Bytes ln = Lookup(root, "ln");
    EXPECT_EQ(TypeOf(ln), 5u);
    Results link = Nfs(5, Handle3(ln));
    EXPECT_EQ(link.U32(), 0u);
    link.PostOpAttr();
    EXPECT_EQ(link.Opaque(), Text("a/b/file.bin"));
    // SETATTR mode goes to the store, not to the host bits.
    EXPECT_EQ(Status(2, Xdr().Opaque(Lookup(root, "top.txt")).Raw(Sattr(0600)).U32(0).bytes), kNfsOk);
    // The zero after the attributes is the SETATTR guard, off; the store then holds 0600 with no
    // type bits.
    UniqueFd top(::open(root_.File("top.txt").c_str(), O_RDONLY));
    EXPECT_EQ(ReadModeWord(top.get()), std::optional<uint16_t>(0600));
}

TEST_F(NfsProgramsTest, VersionsTwoAndFourAndTheReadOnlyLevel) {
    // Version 2 with the 32-byte handle of MOUNT version 1.
    Results v1 = Mount(1, Xdr().Opaque(Text("/export")).bytes, 1);
    ASSERT_EQ(v1.U32(), 0u);
    // The version 1 handle has no length word, so it sits in bytes 4 to 35 after the status, and
    // version 2 calls send it raw.
    Bytes handle(v1.bytes.begin() + 4, v1.bytes.begin() + 36);
    // Version 2 LOOKUP is procedure 4; its reply is a status, the 32-byte handle and attributes.
    Results lookup = Nfs(4, Xdr().Raw(handle).Opaque(Text("top.txt")).bytes, 2);
    ASSERT_EQ(lookup.U32(), 0u);
    const uint8_t* fh = lookup.in.Take(32);
    ASSERT_TRUE(fh);
    // Version 2 READ takes offset, count and an unused total count; the reply has 17 attribute
    // words starting with the type, then the data.
    Results read = Nfs(6, Xdr().Raw(Bytes(fh, fh + 32)).U32(0).U32(100).U32(0).bytes, 2);
    ASSERT_EQ(read.U32(), 0u);
    EXPECT_EQ(read.U32(), 1u);  // NFREG
    for (int i = 0; i < 16; ++i) read.U32();
    EXPECT_EQ(read.Opaque(), Text("top level\n"));

    // Version 4 is not enabled (NFS_Version 3): PROG_MISMATCH 2..3.
    EXPECT_EQ(Nfs(0, {}, 4).acceptStatus, 2u);
    // versionBits 7 sets one more bit than the 3 of the servers, and with it a version 4 call is
    // handled, here through Process with no server.
    NfsConfig four;
    four.versionBits = 7;
    CRPCProg_NFS all(four, std::make_shared<NfsExport>(root_.path(), 0, 0, true));
    O_Stream out;
    out.Write32(0);
    CallInfo call;
    call.version = 4;
    call.procedure = 1;
    // A COMPOUND with tag "t", minor version 0 and one operation, 9; out already holds one zero
    // word, which the expected words begin with. The reply echoes the tag padded to 0x74000000 and
    // gives the same status 10004 for the compound and for its single result.
    const Bytes compound = Xdr().Opaque(Text("t")).U32(0).U32(1).U32(9).bytes;  // one GETATTR
    I_Stream in(compound.data(), compound.size());
    EXPECT_EQ(all.Process(in, out, call), kDispatchDone);
    EXPECT_EQ(ToWords(Bytes(out.Data(), out.Data() + out.Length())),
              (Words{0, 10004, 1, 0x74000000, 1, 9, 10004}));

    // Read-only: changes answer ROFS, the next call is answered, access bits
    // never grant a change.
    Start(true);
    // Start(true) put new read-only servers in place, so a fresh MNT handle is taken.
    const Bytes root = Mnt("/export");
    const Bytes top = Lookup(root, "top.txt");
    EXPECT_EQ(Status(7, Xdr().Opaque(top).U64(0).U32(1).U32(2).Opaque({'x'}).bytes), kNfsErrRofs);
    EXPECT_EQ(Status(9, Xdr().Raw(DirOp(root, "d")).Raw(Sattr()).bytes), kNfsErrRofs);
    EXPECT_EQ(Status(12, DirOp(root, "top.txt")), kNfsErrRofs);
    // ACCESS asks for all six bits, 0x3f; the read-only answer 0x23 keeps read, lookup and execute
    // and drops modify, extend and delete.
    Results access = Nfs(4, Xdr().Opaque(top).U32(0x3f).bytes);
    EXPECT_EQ(access.U32(), 0u);
    access.PostOpAttr();
    EXPECT_EQ(access.U32(), 0x23u);
    EXPECT_EQ(ReadAll(top, 0, 100), "top level\n");
}

}  // namespace
}  // namespace quilo::fileserv
