"""Zip archives whose central directory lies about where entries are, made with zipfile and byte
surgery. Imported by the pytest suites; run as a script (kind, output path) by the C++ suites."""
import io
import struct
import sys
import zipfile

END = b"PK\x05\x06"


def _one_entry(data):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("e00", data)
    raw = buf.getvalue()
    end = raw.rindex(END)
    directory_offset, = struct.unpack_from("<I", raw, end + 16)
    return raw, end, directory_offset


def _with_directory(raw, end, directory_offset, records):
    directory = b"".join(records)
    tail = raw[end:end + 8] + struct.pack("<HHII", len(records), len(records), len(directory), directory_offset)
    return raw[:directory_offset] + directory + tail + raw[end + 20:]


def overlapping(copies=100, size=1 << 20):
    """`copies` directory entries e00, e01, ... all pointing at the one compressed stream."""
    raw, end, directory_offset = _one_entry(b"\0" * size)
    record = raw[directory_offset:end]
    return _with_directory(raw, end, directory_offset,
                           [record[:46] + b"e%02d" % i + record[49:] for i in range(copies)])


def into_directory():
    """One entry whose compressed size runs on into the central directory."""
    raw, end, directory_offset = _one_entry(b"data" * 100)
    record = bytearray(raw[directory_offset:end])
    compressed, = struct.unpack_from("<I", record, 20)
    struct.pack_into("<I", record, 20, compressed + 40)
    return _with_directory(raw, end, directory_offset, [bytes(record)])


def zeros(size):
    """A small archive that expands to `size` bytes."""
    return _one_entry(b"\0" * size)[0]


if __name__ == "__main__":
    kind, path = sys.argv[1], sys.argv[2]
    makers = {"overlapping": overlapping, "into_directory": into_directory, "zeros": lambda: zeros(2 << 20)}
    with open(path, "wb") as out:
        out.write(makers[kind]())
