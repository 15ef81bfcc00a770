// QR codes of the main module: as console cells and as a PNG image.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "common/exceptions.h"
#include "common/fork_safety.h"
#include "common/no_destructor.h"
#include "host/args.h"
#include "host/py_ref.h"
#include "host/signature.h"
#include "module/main_functions.h"
#include "module/results.h"
#include "text/png_image.h"
#include "text/qr_code.h"

namespace rz::module {
namespace {

using py::ParseArgs;
using py::PyRef;

using ConsoleSignature =
    py::Signature<"s|OOOO", "build_qrcode_console(data:str, TT=None,TF=None,FT=None,FF=None): List[List[]]">;
using PngSignature = py::Signature<"s|i", "def build_qrcode_png(data:str, size:int=6)->bytes: ...">;

// A bigger image would take hundreds of megabytes for a code that is read from a screen.
constexpr uint64_t kMaxPngPixels = uint64_t{1} << 28;

// A library failure becomes an EPelkException that quotes the whole input text.
text::QrCode Generate(const char* text) {
  try {
    return text::QrCode(text);
  } catch (const text::EQrCodeError&) {
    throw EPelkException("Failed to generate QR Code for text \"" + std::string(text) + "\"");
  }
}

// The first letter says whether the upper module of a cell pair is dark, the second the lower one.
// So kTF means upper dark and lower light, as chosen in BuildQrCodeConsole.
enum Cell { kTT, kTF, kFT, kFF };

// The default cells, made at the first call and kept for the life of the process (never
// released, so that no reference is dropped after the interpreter has gone).
const std::array<PyRef, 4>& DefaultCells() {
  static constinit ForkSafeLazy<const std::array<PyRef, 4>> cells;
  return cells.Get([] {
    // Indexed by Cell. Both-dark gives a space and both-light gives a full block, so light modules
    // are printed as glyphs. For example, upper dark with lower light shows the lower half block.
    std::array<PyRef, 4> made{py::StrFromUtf8(" "), py::StrFromUtf8("\u2584"), py::StrFromUtf8("\u2580"),
                              py::StrFromUtf8("\u2588")};
    // Fails the first call if any string could not be made.
    for (const PyRef& cell : made) py::Checked(cell.get());
    return made;
  });
}

// Each output row packs two module rows. There is a one-cell light border on the left and right,
// plus a light row above and below. For example, a 21-module code gives 11 code rows plus 2 border
// rows, each 23 cells wide. Cells not passed in use the defaults.
PyObject* BuildQrCodeConsole(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&] {
    static const char* keywords[] = {"data", "TT", "TF", "FT", "FF", nullptr};
    const char* text = nullptr;
    std::array<PyObject*, 4> cells{};
    ParseArgs(args, kwargs, ConsoleSignature::Format(), keywords, &text, &cells[kTT], &cells[kTF], &cells[kFT],
              &cells[kFF]);
    text::QrCode code = Generate(text);
    for (size_t i = 0; i < cells.size(); ++i) {
      // Caller-given cells are borrowed. makeRow takes a new reference for each list slot that
      // uses one.
      if (!cells[i]) cells[i] = DefaultCells()[i].get();
    }
    int n = code.Size();
    auto makeRow = [&](auto cellAt) {
      PyRef row = PyRef::Steal(py::Checked(PyList_New(n + 2)));
      // x runs from -1 to n, which maps to list indexes 0 through n+1; the two ends are the
      // border.
      for (int x = -1; x <= n; ++x) PyList_SET_ITEM(row.get(), x + 1, py::NewRef(cells[cellAt(x)]));
      return row;
    };
    PyRef rows = PyRef::Steal(py::Checked(PyList_New(0)));
    auto append = [&](const PyRef& row) {
      if (PyList_Append(rows.get(), row.get()) != 0) throw py::EPythonErrorAlreadySet();
    };
    append(makeRow([](int) { return kFF; }));
    for (int y = 0; y < n; y += 2) {
      append(makeRow([&](int x) {
        if (x < 0 || x >= n) return kFF;
        bool upper = code.Dark(x, y), lower = code.Dark(x, y + 1);
        // With an odd size, the last pair has no lower row, so only the upper module decides. For
        // example, n=21 and y=20 gives kTF or kFF.
        if (y + 1 >= n) return upper ? kTF : kFF;
        return upper ? (lower ? kTT : kTF) : (lower ? kFT : kFF);
      }));
    }
    append(makeRow([](int) { return kFF; }));
    return rows.release();
  });
}

// size is the pixel width of one module. There is a two-module white border on each side. For
// example, 21 modules at size 6 give a side of (21+4)*6 = 150, so 22500 grey pixels.
PyObject* BuildQrCodePng(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&] {
    static const char* keywords[] = {"data", "size", nullptr};
    const char* text = nullptr;
    int size = 6;
    ParseArgs(args, kwargs, PngSignature::Format(), keywords, &text, &size);
    if (size < 1) throw EPelkException("QR code module size must be at least 1, not " + std::to_string(size));
    text::QrCode code = Generate(text);
    // Computed in 64 bits and checked before allocating. The 2^28-pixel cap limits the side to
    // 16384 pixels.
    uint64_t side = static_cast<uint64_t>(code.Size() + 4) * static_cast<uint64_t>(size);
    if (side * side > kMaxPngPixels) throw EPelkException("QR code module size " + std::to_string(size) + " is too large");
    uint32_t width = static_cast<uint32_t>(side);
    std::vector<uint8_t> pixels(static_cast<size_t>(side * side), 255);
    size_t border = 2 * static_cast<size_t>(size), scale = static_cast<size_t>(size);
    for (int y = 0; y < code.Size(); ++y) {
      // The first pixel row of a module row is drawn, the others copy it.
      uint8_t* first = pixels.data() + (border + static_cast<size_t>(y) * scale) * width;
      for (int x = 0; x < code.Size(); ++x) {
        // The background starts at 255. Dark modules are filled with 0 across their scale pixels.
        if (code.Dark(x, y)) std::fill_n(first + border + static_cast<size_t>(x) * scale, scale, uint8_t{0});
      }
      // Copies the finished first pixel row into the remaining scale-1 rows of this module row.
      for (size_t dy = 1; dy < scale; ++dy) std::copy_n(first, width, first + dy * width);
    }
    // The image is square, so width serves as both width and height.
    return BytesResult(text::EncodeGreyPng(pixels, width, width));
  });
}

}  // namespace

const py::MethodEntry kBuildQrcodeConsoleEntry =
    py::WithKeywords("build_qrcode_console", BuildQrCodeConsole, ConsoleSignature::Doc());
const py::MethodEntry kBuildQrcodePngEntry = py::WithKeywords("build_qrcode_png", BuildQrCodePng, PngSignature::Doc());

}  // namespace rz::module
