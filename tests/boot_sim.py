#!/usr/bin/python3
"""Runs a diskette image's boot sector the way a PC starts it, in Unicorn.

    boot_sim.py IMAGE [--disk-error]

The first sector of IMAGE is loaded at 0000:7C00 and run in real mode with
DL = 0 (drive A:), as the BIOS leaves it. The BIOS services the boot code
calls are answered here: int 10h teletype output (AH 0Eh) goes to the
screen text, int 13h resets (AH 00h) and reads sectors (AH 02h) from IMAGE
by cylinder, head and sector (with --disk-error every read fails), int 16h
(wait for a key) and int 19h (bootstrap) end the run. A jump to 0070:0000
ends it too: the system file has been loaded.

Prints one JSON object: "end" ("key", "reboot", "loaded", or "error" with a
"reason"), "screen" (the text written), "regs" (AX, BX, CX, DX at the end)
and, for "loaded", "memory": the hex of the 1,536 bytes at 0000:0700.
"""
import json
import sys

from unicorn import (UC_ARCH_X86, UC_HOOK_CODE, UC_HOOK_INTR, UC_MODE_16, Uc,
                     UcError)
from unicorn.x86_const import (UC_X86_REG_AX, UC_X86_REG_BX, UC_X86_REG_CS,
                               UC_X86_REG_CX, UC_X86_REG_DS, UC_X86_REG_DX,
                               UC_X86_REG_EFLAGS, UC_X86_REG_ES,
                               UC_X86_REG_SP, UC_X86_REG_SS)

# Diskette sizes and their geometries: bytes -> (heads, sectors per track).
GEOMETRIES = {
    163840: (1, 8), 184320: (1, 9), 327680: (2, 8), 368640: (2, 9),
    737280: (2, 9), 1228800: (2, 15), 1474560: (2, 18), 2949120: (2, 36),
}
LOAD_ADDRESS = 0x700
LOADED_BYTES = 1536
MAX_INSTRUCTIONS = 2_000_000


def main():
    path = sys.argv[1]
    disk_error = "--disk-error" in sys.argv[2:]
    with open(path, "rb") as f:
        image = f.read()
    heads, spt = GEOMETRIES[len(image)]
    cylinders = len(image) // (512 * heads * spt)

    uc = Uc(UC_ARCH_X86, UC_MODE_16)
    uc.mem_map(0, 0x100000)
    uc.mem_write(0x7C00, image[:512])
    for reg in (UC_X86_REG_CS, UC_X86_REG_DS, UC_X86_REG_ES, UC_X86_REG_SS):
        uc.reg_write(reg, 0)
    uc.reg_write(UC_X86_REG_SP, 0x7BF0)
    uc.reg_write(UC_X86_REG_DX, 0x0000)

    result = {"end": "error", "reason": "ran off", "screen": ""}

    def finish(end, reason=None):
        result["end"] = end
        if reason:
            result["reason"] = reason
        else:
            result.pop("reason", None)
        uc.emu_stop()

    def set_carry(on):
        flags = uc.reg_read(UC_X86_REG_EFLAGS)
        uc.reg_write(UC_X86_REG_EFLAGS, (flags | 1) if on else (flags & ~1))

    def disk(ax):
        ah, al = ax >> 8, ax & 0xFF
        if ah == 0x00:
            uc.reg_write(UC_X86_REG_AX, 0)
            set_carry(False)
            return
        if ah != 0x02:
            finish("error", "int 13h function %02Xh" % ah)
            return
        cx = uc.reg_read(UC_X86_REG_CX)
        dx = uc.reg_read(UC_X86_REG_DX)
        cylinder = (cx >> 8) | ((cx & 0xC0) << 2)
        sector = cx & 0x3F
        head = dx >> 8
        drive = dx & 0xFF
        if (disk_error or drive != 0 or al == 0 or cylinder >= cylinders
                or head >= heads or not 1 <= sector <= spt
                or sector - 1 + al > spt):
            uc.reg_write(UC_X86_REG_AX, 0x0400)   # sector not found
            set_carry(True)
            return
        lba = (cylinder * heads + head) * spt + sector - 1
        data = image[lba * 512:(lba + al) * 512]
        es = uc.reg_read(UC_X86_REG_ES)
        bx = uc.reg_read(UC_X86_REG_BX)
        uc.mem_write(es * 16 + bx, data)
        uc.reg_write(UC_X86_REG_AX, al)
        set_carry(False)

    def on_interrupt(uc_, number, _data):
        ax = uc.reg_read(UC_X86_REG_AX)
        if number == 0x10:
            if ax >> 8 == 0x0E:
                result["screen"] += chr(ax & 0xFF)
        elif number == 0x13:
            disk(ax)
        elif number == 0x16:
            finish("key")
        elif number == 0x19:
            finish("reboot")
        else:
            finish("error", "int %02Xh" % number)

    def on_load_address(uc_, _address, _size, _data):
        # Unicorn reports IP as the linear address here; the segment tells
        # a far jump to 0070:0000 from a near one to 0000:0700.
        if uc.reg_read(UC_X86_REG_CS) == 0x70:
            result["memory"] = bytes(uc.mem_read(LOAD_ADDRESS, LOADED_BYTES)).hex()
            finish("loaded")

    uc.hook_add(UC_HOOK_INTR, on_interrupt)
    uc.hook_add(UC_HOOK_CODE, on_load_address, begin=LOAD_ADDRESS, end=LOAD_ADDRESS)
    try:
        uc.emu_start(0x7C00, 0x100000, count=MAX_INSTRUCTIONS)
    except UcError as e:
        result["end"] = "error"
        result["reason"] = str(e)
    result["regs"] = {
        "ax": uc.reg_read(UC_X86_REG_AX), "bx": uc.reg_read(UC_X86_REG_BX),
        "cx": uc.reg_read(UC_X86_REG_CX), "dx": uc.reg_read(UC_X86_REG_DX),
    }
    print(json.dumps(result))


if __name__ == "__main__":
    main()
