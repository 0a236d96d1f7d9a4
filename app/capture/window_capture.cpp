// window-capture.exe: waits for a top-level window of the given caption,
// copies what the screen shows of it into a PNG file and then asks the
// window to cancel. Used by scripts/render-dialog.sh under Wine with a
// display, so that a person can look at the dialog.
//
//   window-capture.exe CAPTION OUTPUT.png
//
// The PNG is written without compression (stored deflate blocks), so no
// library is needed.
#include <windows.h>

#include <stdint.h>
#include <stdio.h>

#include <vector>

namespace {

uint32_t Crc32(const uint8_t* data, size_t size, uint32_t crc = 0) {
  static uint32_t table[256];
  if (table[1] == 0) {
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[n] = c;
    }
  }
  crc = ~crc;
  for (size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

void PutBig32(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

void Chunk(std::vector<uint8_t>& png, const char* type, const std::vector<uint8_t>& data) {
  PutBig32(png, static_cast<uint32_t>(data.size()));
  size_t start = png.size();
  png.insert(png.end(), type, type + 4);
  png.insert(png.end(), data.begin(), data.end());
  PutBig32(png, Crc32(png.data() + start, png.size() - start));
}

// rows: height rows of width RGB pixels, each preceded by filter byte 0.
std::vector<uint8_t> EncodePng(int width, int height, const std::vector<uint8_t>& rows) {
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> header;
  PutBig32(header, width);
  PutBig32(header, height);
  header.insert(header.end(), {8, 2, 0, 0, 0});  // 8 bits, RGB
  Chunk(png, "IHDR", header);

  std::vector<uint8_t> zlib = {0x78, 0x01};
  uint32_t a = 1, b = 0;
  for (uint8_t byte : rows) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  for (size_t done = 0; done < rows.size() || rows.empty();) {
    size_t block = rows.size() - done < 65535 ? rows.size() - done : 65535;
    bool last = done + block == rows.size();
    zlib.push_back(last ? 1 : 0);
    zlib.push_back(block & 0xFF);
    zlib.push_back(block >> 8);
    zlib.push_back(~block & 0xFF);
    zlib.push_back((~block >> 8) & 0xFF);
    zlib.insert(zlib.end(), rows.begin() + done, rows.begin() + done + block);
    done += block;
    if (last) break;
  }
  PutBig32(zlib, (b << 16) | a);
  Chunk(png, "IDAT", zlib);
  Chunk(png, "IEND", {});
  return png;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: window-capture CAPTION OUTPUT.png\n");
    return 2;
  }
  HWND window = nullptr;
  for (int i = 0; i < 600 && window == nullptr; ++i) {
    window = FindWindowA(nullptr, argv[1]);
    if (window == nullptr) Sleep(50);
  }
  if (window == nullptr) {
    fprintf(stderr, "window-capture: no window \"%s\"\n", argv[1]);
    return 1;
  }
  SetForegroundWindow(window);
  Sleep(1500);  // let the dialog's deferred start and painting finish
  RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN | RDW_FRAME);
  Sleep(500);

  RECT frame;
  GetWindowRect(window, &frame);
  const int margin = 8;  // a little of the desktop around the frame
  int x = frame.left - margin, y = frame.top - margin;
  int width = frame.right - frame.left + 2 * margin, height = frame.bottom - frame.top + 2 * margin;

  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  BITMAPINFO info = {};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // top row first
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(memory, bitmap);
  BitBlt(memory, 0, 0, width, height, screen, x, y, SRCCOPY);
  GdiFlush();

  std::vector<uint8_t> rows;
  rows.reserve(static_cast<size_t>(height) * (width * 3 + 1));
  const uint8_t* pixels = static_cast<const uint8_t*>(bits);
  for (int row = 0; row < height; ++row) {
    rows.push_back(0);
    for (int col = 0; col < width; ++col) {
      const uint8_t* p = pixels + (static_cast<size_t>(row) * width + col) * 4;  // B G R x
      rows.insert(rows.end(), {p[2], p[1], p[0]});
    }
  }
  SelectObject(memory, old);
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);

  std::vector<uint8_t> png = EncodePng(width, height, rows);
  FILE* out = fopen(argv[2], "wb");
  if (out == nullptr || fwrite(png.data(), 1, png.size(), out) != png.size()) {
    fprintf(stderr, "window-capture: cannot write %s\n", argv[2]);
    return 1;
  }
  fclose(out);
  PostMessageA(window, WM_COMMAND, IDCANCEL, 0);
  return 0;
}
