"""Builds SMBIOS tables byte by byte: the kernel's two files and the single-file dump that
dmidecode reads with --from-dump."""
import struct
import uuid as uuidlib

SYSTEM_UUID = uuidlib.UUID("4c4c4544-0042-3510-8052-b3c04f4e3432")


def structure(kind, handle, formatted, strings=()):
    body = bytes([kind, 4 + len(formatted)]) + struct.pack("<H", handle) + formatted
    text = b"".join(s.encode() + b"\0" for s in strings)
    return body + (text + b"\0" if strings else b"\0\0")


def table():
    parts = []
    # BIOS: vendor, version, date, 64 kB*(n+1) ROM, characteristics, release 4.6, firmware 1.2
    parts.append(structure(0, 0x0000, bytes([1, 2]) + struct.pack("<H", 0xE800) + bytes([3, 0x0F])
                           + struct.pack("<Q", 0x0B_F9_88) + bytes([0x03, 0x0D, 4, 6, 1, 2]),
                           ["Acme Firmware Ltd.", "2.17.1", "03/04/2024"]))
    # System: UUID stored with its first three fields little-endian (2.6 and later)
    parts.append(structure(1, 0x0100, bytes([1, 2, 3, 4]) + SYSTEM_UUID.bytes_le + bytes([6, 5, 6]),
                           ["Acme Computers", "Model 7", "Rev A", "SN-123", "SKU-9", "Family X"]))
    # Board: features 0x09 (hosting board, replaceable), location, chassis handle, type 0x0A motherboard
    parts.append(structure(2, 0x0200, bytes([1, 2, 3, 4, 5, 0x09, 6]) + struct.pack("<H", 0x0300) + bytes([0x0A, 0]),
                           ["Acme Boards", "MB-1", "1.0", "BSN-77", "Tag-B", "Slot 0"]))
    # Chassis: locked (bit 7) desktop (3), states safe (3), security none (3), OEM, height 2U, cords 1
    parts.append(structure(3, 0x0300, bytes([1, 0x83, 2, 3, 4, 3, 3, 3, 3]) + struct.pack("<I", 0x1234)
                           + bytes([2, 1, 0, 0]),
                           ["Acme Cases", "C-2", "CSN-5", "Tag-C"]))
    # Caches: L1 32 kB, L2 1 MB (64 kB granules), L3 12 MB
    def cache(handle, name, level, max_kb, installed_kb):
        config = (level - 1) | 0x80 | (1 << 8)
        size = lambda kb: 0x8000 | (kb // 64) if kb >= 2048 else kb
        return structure(7, handle, bytes([1]) + struct.pack("<HHHHH", config, size(max_kb), size(installed_kb),
                                                               0x20, 0x20) + bytes([0, 5, 5, 7]), [name])
    parts.append(cache(0x0700, "L1 Cache", 1, 32, 32))
    parts.append(cache(0x0701, "L2 Cache", 2, 1024, 1024))
    parts.append(cache(0x0702, "L3 Cache", 3, 12288, 12288))
    # Processor: socket, central (3), family 0xFE -> word 0x00C6, ID, 1.2 V, speeds, caches, 8/8/16
    cpu_id = bytes.fromhex("A9060800FFFBEBBF")
    parts.append(structure(4, 0x0400, bytes([1, 3, 0xFE, 2]) + cpu_id + bytes([3, 0x80 | 12])
                           + struct.pack("<HHH", 100, 4800, 3600) + bytes([0x41, 0x2C])
                           + struct.pack("<HHH", 0x0700, 0x0701, 0x0702) + bytes([4, 5, 6, 8, 8, 16])
                           + struct.pack("<HHHHHH", 0x00FC, 0x00C6, 8, 8, 16, 16),
                           ["CPU0", "GenuineAcme", "Acme Core i9 @ 3.60GHz", "CPUSN", "CPUTAG", "CPU-PN"]))
    # Port connector and slot
    parts.append(structure(8, 0x0800, bytes([1, 0, 2, 0x12, 0x10]), ["J1", "USB1"]))
    parts.append(structure(9, 0x0900, bytes([1, 0xA6, 0x0D, 3, 4]) + struct.pack("<H", 1) + bytes([0x0C, 0])
                           + struct.pack("<HBB", 0, 0, 0), ["PCIE1"]))
    # OEM strings
    parts.append(structure(11, 0x0B00, bytes([2]), ["oem one", "oem two"]))
    # Memory array: system board, system memory, none ECC, 64 GB, 2 devices
    parts.append(structure(16, 0x1000, bytes([3, 3, 3]) + struct.pack("<IHH", 64 * 1024 * 1024, 0xFFFE, 2)))
    def device(handle, size_mb, locator):
        return structure(17, handle, struct.pack("<HHHHH", 0x1000, 0xFFFE, 64, 64, size_mb)
                         + bytes([0x09, 0, 1, 2, 0x1A]) + struct.pack("<HH", 0x0080, 3200)
                         + bytes([3, 4, 5, 6, 0x02]),
                         [locator, "BANK 0", "Acme RAM", "RSN-" + locator, "RTAG", "RAM-PN"])
    parts.append(device(0x1100, 8192, "DIMM A"))
    parts.append(device(0x1101, 0, "DIMM B"))
    # Pointing device: touch pad (7), PS/2 (4), 2 buttons
    parts.append(structure(21, 0x1500, bytes([7, 4, 2])))
    # Portable battery: texts, chemistry Lithium Ion (6), 4000 mWh x 1, 11100 mV
    parts.append(structure(22, 0x1600, bytes([1, 2, 3, 4, 5, 6]) + struct.pack("<HH", 4000, 11100)
                           + bytes([6, 1]) + struct.pack("<HH", 0, 0) + bytes([0, 1]) + struct.pack("<I", 0),
                           ["Front", "Acme Power", "2023-05-01", "BATSN", "BAT-1", "1.1"]))
    # Hardware security: power-on enabled (1), keyboard disabled (0), admin not implemented (2), reset unknown (3)
    parts.append(structure(24, 0x1800, bytes([(1 << 6) | (0 << 4) | (2 << 2) | 3])))
    parts.append(structure(127, 0x7F00, b""))
    return b"".join(parts)


def entry_point_v3(table_length, address):
    entry = bytearray(b"_SM3_" + bytes([0, 0x18, 3, 3, 0, 1, 0]) + struct.pack("<IQ", table_length, address))
    entry[5] = (-sum(entry)) & 0xFF
    return bytes(entry)


def write(folder):
    """Writes folder/tables/{smbios_entry_point,DMI} and folder/dump.bin; returns the folder."""
    data = table()
    tables = folder / "tables"
    tables.mkdir(parents=True, exist_ok=True)
    (tables / "smbios_entry_point").write_bytes(entry_point_v3(len(data), 0xE0000))
    (tables / "DMI").write_bytes(data)
    dump = entry_point_v3(len(data), 32)
    (folder / "dump.bin").write_bytes(dump + bytes(32 - len(dump)) + data)
    return folder
