; Korvane's clean diskette boot sector.
;
; A DOS 4-style FAT12 boot sector: jump, OEM name, BPB and extended boot
; record, then code that reads the first root directory sector and, when its
; first two entries are the system files named at offsets 475 and 486, loads
; the first three sectors of the first of them to 0070:0000 and jumps there.
; Otherwise, or when the BIOS cannot read the diskette, it shows its message,
; waits for a key and hands over to the BIOS's bootstrap (int 19h).
;
; The loaded file gets what DOS 4's loaders expect: CH the media byte, DL
; the BIOS drive number, AX:BX the first sector of the data area. The system
; file must start the root directory and be contiguous, as SYS leaves it.
;
; The BPB below is that of a 720 KB diskette. When Korvane writes this
; sector to a diskette it puts in the OEM name and the BPB of the diskette's
; format and the two system file names found in its root directory; the
; code reads every layout value from the BPB, so it serves every format.
;
; The program keeps the assembled bytes (cure/boot_image.cpp); the boot test
; assembles this file with "nasm -f bin" and compares them, and
; cure/bootcode/mkimage.sh prints them anew after a change here.

        cpu 8086
        bits 16
        org 0x7C00

DIR_BUF         equ 0x0500      ; the first root directory sector goes here
LOAD_SEG        equ 0x0070      ; and the system file's first sectors here
LOAD_SECTORS    equ 3
RETRIES         equ 3           ; BIOS reads of a sector before giving up

        jmp short start
        nop
oemName           db "MSDOS4.0"
bytesPerSector    dw 512        ; offset 11
sectorsPerCluster db 2          ; 13
reservedSectors   dw 1          ; 14
fatCount          db 2          ; 16
rootEntries       dw 112        ; 17
totalSectors      dw 1440       ; 19
mediaByte         db 0xF9       ; 21
sectorsPerFat     dw 3          ; 22
sectorsPerTrack   dw 9          ; 24
headCount         dw 2          ; 26
hiddenSectors     dd 0          ; 28
totalSectors32    dd 0          ; 32
driveNumber       db 0          ; 36, the BIOS drive we were started from
                  db 0          ; 37
                  db 0x29       ; 38, extended boot record signature
serialNumber      dd 0x4B560415 ; 39
volumeLabel       db "TEST-FLOPPY"
fileSystemType    db "FAT12   "

start:                          ; offset 62
        cli
        xor ax, ax
        mov ss, ax
        mov sp, 0x7C00
        mov ds, ax
        mov es, ax
        sti
        cld
        mov [driveNumber], dl

        ; The root directory follows the reserved sectors and the FATs ...
        mov al, [fatCount]
        cbw
        mul word [sectorsPerFat]
        add ax, [reservedSectors]
        add ax, [hiddenSectors]
        push ax
        ; ... and the data area follows the root directory.
        mov si, ax
        mov ax, 32
        mul word [rootEntries]
        mov bx, [bytesPerSector]
        dec bx
        add ax, bx
        adc dx, 0
        inc bx
        div bx
        add ax, si
        mov [dataSector], ax

        ; Are the first two root entries the system files?
        pop ax
        mov bx, DIR_BUF
        call readSector
        jc fail
        mov di, DIR_BUF
        mov si, systemFile1
        mov cx, 11
        repe cmpsb
        jne fail
        mov di, DIR_BUF + 32
        mov si, systemFile2
        mov cx, 11
        repe cmpsb
        jne fail

        ; The first sectors of the first one, from its first cluster on.
        mov ax, [DIR_BUF + 26]
        dec ax
        dec ax
        mov cl, [sectorsPerCluster]
        xor ch, ch
        mul cx
        add ax, [dataSector]
        mov bx, LOAD_SEG * 16
        mov cx, LOAD_SECTORS
.load:
        call readSector
        jc fail
        inc ax
        add bx, [bytesPerSector]
        loop .load

        mov ch, [mediaByte]
        mov dl, [driveNumber]
        mov bx, [dataSector]
        xor ax, ax
        jmp LOAD_SEG:0

fail:
        mov si, message
.show:
        lodsb
        or al, al
        jz .wait
        mov ah, 0x0E
        mov bx, 7
        int 0x10
        jmp .show
.wait:
        xor ah, ah
        int 0x16
        int 0x19

; Reads the sector whose number (from the start of the diskette) is in AX
; into ES:BX. Carry set when the BIOS failed RETRIES times. Keeps AX, BX,
; CX, SI and DI.
readSector:
        push ax
        push cx
        push dx
        xor dx, dx
        div word [sectorsPerTrack]
        mov cl, dl
        inc cl                  ; sector, from 1
        xor dx, dx
        div word [headCount]
        mov ch, al              ; cylinder, bits 0-7
        ror ah, 1
        ror ah, 1
        or cl, ah               ; cylinder, bits 8-9
        mov dh, dl              ; head
        mov dl, [driveNumber]
        mov bp, RETRIES
.try:
        mov ax, 0x0201
        int 0x13
        jnc .done
        xor ax, ax
        int 0x13                ; reset the controller and try again
        dec bp
        jnz .try
        stc
.done:
        pop dx
        pop cx
        pop ax
        ret

dataSector      dw 0
message         db 13, 10, "Non-System disk or disk error"
                db 13, 10, "Replace and press any key when ready", 13, 10, 0

        times 475 - ($ - $$) db 0
systemFile1     db "IO      SYS"    ; offset 475
systemFile2     db "MSDOS   SYS"    ; offset 486
        times 510 - ($ - $$) db 0
        dw 0xAA55
