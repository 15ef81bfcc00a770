"""QR codes: module matrices against segno (level M, mask 0), console cells, PNG decoded by zbarimg."""
import io
import shutil
import struct
import subprocess
import zlib

import pytest
import segno
from PIL import Image

# Cells that say which of the two module rows of a console cell are dark.
CELLS = dict(TT=(1, 1), TF=(1, 0), FT=(0, 1), FF=(0, 0))
# Capacity of version 40 at level M per mode, and a character source for each.
MODES = {"numeric": (5596, "0123456789"), "alphanumeric": (3391, "ABCXYZ019 $%*+-./:"), "byte": (2331, "qr-é€😀")}


def matrix_of(r, text):
    rows = r.build_qrcode_console(text, **CELLS)
    n = len(rows[0]) - 2
    matrix = [[0] * n for _ in range(n)]
    for index, row in enumerate(rows[1:-1]):
        for x, (upper, lower) in enumerate(row[1:-1]):
            matrix[2 * index][x] = upper
            if 2 * index + 1 < n:
                matrix[2 * index + 1][x] = lower
    return matrix


def _standard_padding_bits(buff, version, length):
    # segno 1.4 adds a whole zero codeword when the data already ends on a codeword boundary;
    # the standard adds no padding bits then (and zbarimg reads both). Compare with the standard.
    buff.extend([0] * ((8 - length % 8) % 8))


segno.encoder.write_padding_bits = _standard_padding_bits


def segno_matrix(text):
    data = text if text.isascii() else text.encode()
    code = segno.make_qr(data, error="m", mask=0, boost_error=False)
    return code.version, [list(row) for row in code.matrix]


def texts_per_version(mode):
    """One text for every version 1-40 (the longest that still fits each)."""
    capacity, alphabet = MODES[mode]
    found = {}
    length = 1
    while length <= capacity:
        text = (alphabet * (capacity // len(alphabet) + 1))[:length]
        if mode == "byte":
            while len(text.encode()) > capacity:
                text = text[:-1]
        found[segno_matrix(text)[0]] = text
        length += max(1, length // 80)
    return found


@pytest.mark.parametrize("mode", MODES)
def test_matrices_equal_segnos_for_every_version(r, mode):
    texts = texts_per_version(mode)
    assert sorted(texts) == list(range(1, 41))
    for version, text in texts.items():
        assert matrix_of(r, text) == segno_matrix(text)[1], (mode, version, len(text))


def test_too_long_text_fails_with_the_systems_message(r):
    text = "9" * 5597
    for function in (r.build_qrcode_console, r.build_qrcode_png):
        with pytest.raises(Exception) as raised:
            function(text)
        assert str(raised.value) == f'Failed to generate QR Code for text "{text}"'


def test_console_cells(r):
    rows = r.build_qrcode_console("A")
    assert len(rows) == 13 and all(len(row) == 23 for row in rows)
    assert set(rows[0]) == set(rows[-1]) == {"█"} and set(r.build_qrcode_console("A")[5]) <= {" ", "▄", "▀", "█"}
    assert rows[0][0] is rows[5][0]                        # the default cells are shared objects
    marker = object()
    custom = r.build_qrcode_console("A", TT=1, TF=2, FT=3, FF=marker)
    assert custom[0][0] is marker and {type(c) for row in custom for c in row} <= {int, object}
    # None counts as a given cell.
    assert r.build_qrcode_console("A", FF=None)[0] == [None] * 23


def png_chunks(png):
    """The (type, data) chunks of a PNG file, each CRC checked."""
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    chunks, at = [], 8
    while at < len(png):
        (length,) = struct.unpack(">I", png[at:at + 4])
        kind, data = png[at + 4:at + 8], png[at + 8:at + 8 + length]
        assert struct.unpack(">I", png[at + 8 + length:at + 12 + length])[0] == zlib.crc32(kind + data), kind
        chunks.append((kind, data))
        at += 12 + length
    return chunks


@pytest.mark.parametrize("text,size", [("A", 6), ("https://example.test/otpauth?secret=JBSWY3DPEHPK3PXP", 3), ("12345", 1)])
def test_png_pixels_and_zbarimg(r, tmp_path, text, size):
    png = r.build_qrcode_png(text, size=size)
    chunks = png_chunks(png)
    assert [kind for kind, _ in chunks] == [b"IHDR", b"IDAT", b"IEND"]
    width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", chunks[0][1])
    assert (depth, colour, interlace) == (8, 0, 0)
    assert len(zlib.decompress(chunks[1][1])) == height * (width + 1)
    image = Image.open(io.BytesIO(png))
    matrix = segno_matrix(text)[1]
    side = (len(matrix) + 4) * size
    assert (image.mode, image.size) == ("L", (side, side))
    pixels = image.load()
    for y in range(side):
        for x in range(side):
            mx, my = x // size - 2, y // size - 2
            dark = 0 <= mx < len(matrix) and 0 <= my < len(matrix) and matrix[my][mx]
            assert pixels[x, y] == (0 if dark else 255), (x, y)
    if size >= 2:  # zbar needs more than one pixel a module
        path = tmp_path / "code.png"
        path.write_bytes(png)
        decoded = subprocess.run([shutil.which("zbarimg"), "-q", "--raw", str(path)], capture_output=True, check=True)
        assert decoded.stdout.decode().rstrip("\n") == text


def test_png_of_a_has_150_pixels_a_side(r):
    assert Image.open(io.BytesIO(r.build_qrcode_png("A"))).size == (150, 150)


@pytest.mark.parametrize("size", [0, -1, 2**31 - 1, 100000])
def test_png_refuses_sizes_out_of_range(r, size):
    with pytest.raises(Exception, match="size"):
        r.build_qrcode_png("A", size)
