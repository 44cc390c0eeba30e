#!/usr/bin/python3
"""Writes a WIA_RIS head with COUNT generated network INFs into ROOT/WIA_RIS/bench.

Each INF lists 8 models for NTx86.5.1 and 20 to 50 for NTamd64, padded with
[Strings] to about 20 KB; one in five is UTF-16LE with its mark.
Usage: make_infs.py ROOT [COUNT]
"""
import os
import random
import sys

root = sys.argv[1]
count = int(sys.argv[2]) if len(sys.argv) > 2 else 5000
i386 = os.path.join(root, 'WIA_RIS', 'bench', 'I386')
os.makedirs(i386, exist_ok=True)
with open(os.path.join(i386, 'PRODSPEC.INI'), 'w') as f:
    f.write('[Product Specification]\r\nProduct=Bench\r\nLocalization=English\r\nServicePackNumber=2\r\n')
with open(os.path.join(i386, 'BIOSINFO.INF'), 'w') as f:
    f.write('[Version]\r\nSignature="$Windows NT$"\r\nDriverVer=07/01/2001,5.1.2600.2180\r\n')
rng = random.Random(1)
for n in range(count):
    lines = ['; generated network driver %d' % n, '[Version]', 'Signature = "$Windows NT$"', 'Class = Net',
             'ClassGUID = {4d36e972-e325-11ce-bfc1-08002be10318}', 'Provider = %Vendor%', '',
             '[Manufacturer]', '%Vendor% = Maker, NTx86.5.1, NTamd64', '', '[Maker.NTx86.5.1]']
    for m in range(8):
        lines.append('%%Card%d%% = Inst%d.ndi, PCI\\VEN_%04X&DEV_%04X&SUBSYS_%08X' % (m, m, n % 0xFFFF, m, n))
    lines.append('[Maker.NTamd64]')
    for m in range(rng.randint(20, 50)):
        lines.append('%%Card%d%% = Inst%d.ndi, PCI\\VEN_%04X&DEV_%04X' % (m % 8, m % 8, n % 0xFFFF, 0x100 + m))
    for m in range(8):
        lines += ['[Inst%d.ndi]' % m, 'BusType = 5', 'CopyFiles = Inst%d.Files' % m,
                  '[Inst%d.ndi.Services]' % m, 'AddService = svc%d_%d, 2, Svc.Install' % (n, m),
                  '[Inst%d.Files]' % m, 'drv%d_%d.sys,,,2' % (n, m)]
    lines += ['[Strings]', 'Vendor = "Bench Networks"']
    lines += ['Card%d = "Bench card %d, model %d"' % (m, n, m) for m in range(8)]
    size = sum(len(l) + 2 for l in lines)
    k = 0
    while size < 20000:
        line = 'Pad%d = "padding text for a realistic size of a vendor INF file %d"' % (k, k)
        lines.append(line)
        size += len(line) + 2
        k += 1
    text = '\r\n'.join(lines) + '\r\n'
    data = b'\xff\xfe' + text.encode('utf-16-le') if n % 5 == 0 else text.encode('latin-1')
    with open(os.path.join(i386, 'net%05d.inf' % n), 'wb') as f:
        f.write(data)
