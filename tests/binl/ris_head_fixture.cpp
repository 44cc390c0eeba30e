/*
 * Builds a synthetic WIA_RIS head on disk for driver-scanning tests. It writes product and BIOS
 * INFs, network INFs in ANSI, UTF-16LE and packed-cabinet form, and the drivers they name, whether
 * loose, packed or inside cabinets, plus an OEM driver folder. Put creates parent directories, so
 * WriteRisHead can write files in any order, and Packed wraps content as a one-member stored
 * cabinet from StoredCabinet.
 */
#include "ris_head_fixture.h"

#include <filesystem>
#include <fstream>

#include "testkit/cabinet_fixture.h"

namespace quilo::test {
namespace {

// Overwrites any existing file; errors from creating or writing are not reported.
void Put(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Used for the .in_ and .sy_ files, whose single member carries the unpacked name.
std::string Packed(const std::string& name, const std::string& content) {
    const auto cabinet = StoredCabinet({{name, content}});
    return std::string(cabinet.begin(), cabinet.end());
}

// Besides the cases its own comments name, Rtl has a quoted name with doubled quotes and a
// continued line, Isa.ndi has BusType 14, Bad has a five-digit vendor id, cab.NDI differs in case
// from its Services section, and gone.sys is written nowhere.
const char* const kNet1 =
    "; a network driver INF as vendors write them\r\n"
    "[Version]\r\n"
    "Signature = \"$Windows NT$\"\r\n"
    "Class     = Net\r\n"
    "ClassGUID = {4D36E972-E325-11CE-BFC1-08002BE10318}\r\n"
    "Provider  = %Vendor%\r\n"
    "\r\n"
    "[Manufacturer]\r\n"
    "%Vendor% = Intel, NTx86.5.1, NTx86.6.0, NTamd64\r\n"
    "\r\n"
    "[Intel]   ; the undecorated section: x86 prefers NTx86.5.1\r\n"
    "%Old% = Old.ndi, PCI\\VEN_7777&DEV_0001\r\n"
    "\r\n"
    "[Intel.NTx86.5.1]\r\n"
    "%E100% = E100.ndi, PCI\\VEN_8086&DEV_1229&SUBSYS_00018086 ; a comment\r\n"
    "%E100% = Dup.ndi, PCI\\VEN_8086&DEV_1229   ; the same pair again: the first stays\r\n"
    "\"Realtek, \"\"fast\"\"\" = Rtl.ndi, \\\r\n"
    "    PCI\\ven_10ec&dev_8139\r\n"
    "%Isa% = Isa.ndi, PCI\\VEN_1234&DEV_5678\r\n"
    "%Cab% = Cab.ndi, PCI\\VEN_1111&DEV_2222\r\n"
    "%Gone% = Gone.ndi, PCI\\VEN_3333&DEV_4444\r\n"
    "%Bad% = Bad.ndi, PCI\\VEN_12345&DEV_0001\r\n"
    "\r\n"
    "[Intel.NTx86.6.0]\r\n"
    "%Vista% = E100.ndi, PCI\\VEN_9999&DEV_9999\r\n"
    "\r\n"
    "[Intel.NTamd64]\r\n"
    "%E100% = E100.ndi, PCI\\VEN_8086&DEV_1230\r\n"
    "\r\n"
    "[E100.ndi]\r\n"
    "BusType = 5\r\n"
    "CopyFiles = E100.CopyFiles\r\n"
    "[E100.ndi.Services]\r\n"
    "AddService = e100b, 2, e100b.Service\r\n"
    "[E100.CopyFiles]\r\n"
    "e100b.sys,,,2\r\n"
    "[Dup.ndi]\r\n"
    "BusType = 5\r\n"
    "CopyFiles = @dup.sys\r\n"
    "[Dup.ndi.Services]\r\n"
    "AddService = dup, 2\r\n"
    "[Rtl.ndi.NT]\r\n"
    "BusType = \"5\"\r\n"
    "CopyFiles = @rtl8139.sys\r\n"
    "[Rtl.ndi.NT.Services]\r\n"
    "AddService = \"rtl8139\", 2\r\n"
    "[Isa.ndi]\r\n"
    "BusType = 14\r\n"
    "CopyFiles = @isa.sys\r\n"
    "[Isa.ndi.Services]\r\n"
    "AddService = isa, 2\r\n"
    "[cab.NDI]\r\n"
    "BusType=5\r\n"
    "CopyFiles=@sp2drv.sys\r\n"
    "[Cab.ndi.Services]\r\n"
    "AddService=sp2drv,2\r\n"
    "[Gone.ndi]\r\n"
    "BusType=5\r\n"
    "CopyFiles=@gone.sys\r\n"
    "[Gone.ndi.Services]\r\n"
    "AddService=gone,2\r\n"
    "[Bad.ndi]\r\n"
    "BusType=5\r\n"
    "CopyFiles=@bad.sys\r\n"
    "[Bad.ndi.Services]\r\n"
    "AddService=bad,2\r\n"
    "\r\n"
    "[Strings]\r\n"
    "Vendor = \"Intel\"\r\n"
    "E100 = \"Intel 8255x\"\r\n";

// Produces a minimal net INF with the Version and Manufacturer headers, followed by the caller's
// models line and sections, with CRLF throughout; its ClassGUID is lower case, unlike the one in
// kNet1.
std::string NetInf(const std::string& models, const std::string& rest) {
    return "[Version]\r\nSignature=\"$Windows NT$\"\r\nClass=Net\r\n"
           "ClassGUID={4d36e972-e325-11ce-bfc1-08002be10318}\r\n[Manufacturer]\r\n" +
           models + rest;
}

}  // namespace

// Prepends FF FE and follows each byte with a zero byte, which is right for ASCII only; for
// example "Ab" becomes FF FE 41 00 62 00.
std::string Utf16Le(const std::string& text) {
    std::string out = "\xFF\xFE";
    for (char c : text) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

// driverVersion becomes the second DriverVer field of BiosInfo.INF.
void WriteRisHead(const std::string& root, const std::string& head, const std::string& driverVersion) {
    const std::filesystem::path base = std::filesystem::path(root) / "WIA_RIS" / head;
    const std::filesystem::path i386 = base / "I386";
    Put(i386 / "prodspec.ini",
        "[Product Specification]\r\nProduct=Windows XP Professional\r\nLocalization=English\r\n"
        "ServicePackNumber=2\r\n");
    Put(i386 / "BiosInfo.INF", "[Version]\r\nSignature=\"$Windows NT$\"\r\nDriverVer=07/01/2001," + driverVersion +
                                   "\r\n");
    Put(i386 / "net1.inf", kNet1);
    // The UTF-16LE INF names pcnet.sys, which exists only inside driver.cab.
    Put(i386 / "net2.inf",
        Utf16Le(NetInf("AMD=Amd,NTx86\r\n", "[Amd.NTx86]\r\nPCnet=Pc.ndi,PCI\\VEN_1022&DEV_2000\r\n"
                                            "[Pc.ndi]\r\nBusType=5\r\nCopyFiles=@pcnet.sys\r\n"
                                            "[Pc.ndi.Services]\r\nAddService=pcnet,2\r\n")));
    // This packed INF repeats 8086:1229 from net1; packsvc.sys is written loose below, while
    // packed.sys is not written here.
    Put(i386 / "net3.in_",
        Packed("net3.inf", NetInf("P=P\r\n", "[P]\r\nA=Pa.ndi,PCI\\VEN_8086&DEV_1229\r\n"
                                             "B=Pb.ndi,PCI\\VEN_5555&DEV_6666\r\n"
                                             "[Pa.ndi]\r\nBusType=5\r\nCopyFiles=@packed.sys\r\n"
                                             "[Pa.ndi.Services]\r\nAddService=packed\r\n"
                                             "[Pb.ndi]\r\nBusType=5\r\nCopyFiles=@packsvc.sys\r\n"
                                             "[Pb.ndi.Services]\r\nAddService=packsvc\r\n")));
    Put(i386 / "e100b.sys", "e100b driver");
    Put(i386 / "packsvc.sys", "packsvc driver");
    // A cabinet member named rtl8139.sys inside a file ending in .sy_.
    Put(i386 / "rtl8139.sy_", Packed("rtl8139.sys", "rtl8139 driver"));
    {
        // The member is stored as SP2DRV.SYS in upper case, while the CopyFiles entry names
        // sp2drv.sys.
        const auto cabinet = StoredCabinet({{"other.sys", "other"}, {"SP2DRV.SYS", "sp2drv driver"}});
        Put(i386 / "SP2.CAB", std::string(cabinet.begin(), cabinet.end()));
    }
    {
        const auto cabinet = StoredCabinet({{"pcnet.sys", "pcnet driver"}, {"x.sys", "x"}});
        Put(i386 / "driver.cab", std::string(cabinet.begin(), cabinet.end()));
    }
    // The OEM folder holds one more INF for 8086:1229, with its driver beside it.
    const std::filesystem::path extra = base / "$OEM$" / "$1" / "Drivers" / "NIC";
    Put(extra / "extra.inf", NetInf("X=X\r\n", "[X]\r\nE=Ex.ndi,PCI\\VEN_8086&DEV_1229\r\n"
                                               "[Ex.ndi]\r\nBusType=5\r\nCopyFiles=@extra.sys\r\n"
                                               "[Ex.ndi.Services]\r\nAddService=extrasvc\r\n"));
    Put(extra / "extra.sys", "extra driver");
}

}  // namespace quilo::test
