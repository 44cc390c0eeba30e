#pragma once
#include <string>

namespace quilo::test {

// Writes a WIA_RIS head "WIA_RIS/<head>" below root, made the way an older
// Windows distribution is laid out (no Windows file is shipped: every INF,
// cabinet and driver is made here). Names are in mixed case on purpose.
//   I386/prodspec.ini, I386/BiosInfo.INF (DriverVer "...,<version>")
//   I386/net1.inf   ANSI: decorated models (NTx86.5.1, NTx86.6.0, NTamd64),
//                   %strings%, a continued line, comments, quoted fields, a
//                   repeated pair, a BusType other than 5, both CopyFiles forms
//                   8086:1229 e100b/e100b.sys (loose), 10EC:8139
//                   rtl8139/rtl8139.sys (packed .sy_), 1111:2222
//                   sp2drv/sp2drv.sys (only in sp2.cab), 3333:4444
//                   gone/gone.sys (nowhere); on amd64 8086:1230
//   I386/net2.inf   UTF-16LE with its mark: 1022:2000 pcnet/pcnet.sys (driver.cab)
//   I386/net3.in_   a packed INF: 8086:1229 packed/packed.sys, 5555:6666
//                   packsvc/packsvc.sys (loose)
//   $OEM$/$1/Drivers/NIC/extra.inf  8086:1229 extrasvc/extra.sys (loose there)
void WriteRisHead(const std::string& root, const std::string& head,
                  const std::string& driverVersion = "5.1.2600.2180");

// UTF-16LE with its byte-order mark.
std::string Utf16Le(const std::string& text);

}  // namespace quilo::test
