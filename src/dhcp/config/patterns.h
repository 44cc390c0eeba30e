#pragma once
#include "regex/regex.h"

// The patterns of the DHCP settings texts, compiled once and shared by the
// validators (a compiled pattern is safe to use from several threads).
namespace quilo::dhcp_patterns {

const Regex& CodePrefix();       // "^\d{1,3}\|"                    (prefix match)
const Regex& HexPrefix();        // "^\d{1,3}\|0x"                  (prefix match)
const Regex& AddressList();      // code, one or more addresses
const Regex& SingleAddress();    // code, one address
const Regex& AddressPairs();     // code, pairs of addresses
const Regex& ClasslessRoutes();  // code, subnet,mask,router triples
const Regex& Hex();              // code, "0x" and 1 to 255 hex pairs
const Regex& Flag();             // code, 1 to 3 digits
const Regex& Number(int code);   // code 2, 13, 22, 23, 24, 26, 35, 37, 38 or 46
const Regex& MtuList();          // code 25
const Regex& NameServiceList();  // code 117
const Regex& Option67();         // "67|" and a boot-file list
const Regex& BootFileList();     // the Boot File field
const Regex& Overwrite252();     // "252|" and a boot-file list without colons
const Regex& BareAddress();      // one address, no code
const Regex& BareAddressList();  // addresses, no code
const Regex& MaskPrefix();       // "/n"
const Regex& StaticLease();
const Regex& MacFilter();

}  // namespace quilo::dhcp_patterns
