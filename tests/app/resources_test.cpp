// The program's resources as the test program carries them: the dialog
// template read item by item, the string table, the file filter, the icon
// and the seven runtime images.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/resources/resource_ids.h"
#include "tests/app/app_test_support.h"

namespace {

struct Bytes {
  const uint8_t* data = nullptr;
  DWORD size = 0;
};

Bytes Resource(const char* name, const char* type) {
  HMODULE module = GetModuleHandleA(nullptr);
  HRSRC found = FindResourceA(module, name, type);
  if (found == nullptr) return {};
  return {static_cast<const uint8_t*>(LockResource(LoadResource(module, found))),
          SizeofResource(module, found)};
}

// A reader of the DLGTEMPLATE format: words, and names that are either an
// ordinal (0xFFFF, value) or a zero-terminated UTF-16 string.
struct TemplateReader {
  const uint8_t* p;
  uint16_t Word() {
    uint16_t w;
    memcpy(&w, p, 2);
    p += 2;
    return w;
  }
  uint32_t Dword() {
    uint32_t d;
    memcpy(&d, p, 4);
    p += 4;
    return d;
  }
  int16_t Short() { return static_cast<int16_t>(Word()); }
  std::string Name() {  // ordinals come back as "#<value>"
    uint16_t first = Word();
    if (first == 0xFFFF) return "#" + std::to_string(Word());
    std::string text;
    for (uint16_t c = first; c != 0; c = Word()) text += static_cast<char>(c);
    return text;
  }
  void AlignDword(const uint8_t* base) {
    while ((p - base) % 4 != 0) ++p;
  }
};

struct Item {
  DWORD style;
  int x, y, cx, cy, id;
  std::string kind, text;
};

TEST(Resources, DialogTemplateHoldsEveryControlInTabOrder) {
  Bytes dialog = Resource("ZAZIVAZA", MAKEINTRESOURCEA(5));  // RT_DIALOG
  ASSERT_NE(dialog.data, nullptr);
  TemplateReader r{dialog.data};
  DWORD style = r.Dword();
  r.Dword();  // extended style
  int count = r.Word();
  int x = r.Short(), y = r.Short(), cx = r.Short(), cy = r.Short();
  EXPECT_EQ(r.Name(), "");  // no menu
  EXPECT_STRCASEEQ(r.Name().c_str(), "ZAZivaza");  // class names compare without case
  EXPECT_EQ(r.Name(), "Binding Options");
  ASSERT_TRUE(style & DS_SETFONT);
  EXPECT_EQ(r.Word(), 8);
  EXPECT_EQ(r.Name(), "MS Sans Serif");
  EXPECT_EQ((std::vector<int>{x, y, cx, cy}), (std::vector<int>{0, 0, 190, 198}));
  const DWORD frame = WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
  EXPECT_EQ(style & frame, frame);
  EXPECT_FALSE(style & (WS_VISIBLE | WS_MAXIMIZEBOX | WS_THICKFRAME));

  const DWORD tab = WS_TABSTOP, group = WS_GROUP;
  const Item expected[] = {
      {0, 6, 13, 61, 9, 0xFFFF, "#130", "&Solution name:"},
      {WS_BORDER | tab | ES_AUTOHSCROLL, 70, 10, 113, 13, 3, "#129", ""},
      {0, 5, 32, 126, 9, 0xFFFF, "#130", "Highlighted file will be &primary file:"},
      {LBS_NOTIFY | LBS_USETABSTOPS | LBS_NOINTEGRALHEIGHT | WS_VSCROLL | WS_BORDER | tab, 5, 44,
       126, 74, 4, "#131", ""},
      {BS_PUSHBUTTON | group | tab, 138, 60, 45, 14, 9, "#128", "Add &file..."},
      {BS_PUSHBUTTON | group | tab, 138, 86, 45, 14, 10, "#128", "&Remove"},
      {0, 6, 128, 108, 9, 0xFFFF, "#130", "Three-character e&xtension:"},
      {WS_BORDER | tab | ES_AUTOHSCROLL | ES_UPPERCASE, 121, 126, 63, 13, 5, "#129", ""},
      {0, 6, 147, 56, 8, 0xFFFF, "#130", "Binding &key:"},
      {WS_BORDER | tab | ES_AUTOHSCROLL, 70, 145, 114, 13, 6, "#129", ""},
      {BS_AUTOCHECKBOX | tab, 7, 164, 159, 10, 8, "#128", "Run solution in kiosk &mode"},
      {BS_DEFPUSHBUTTON | group | tab, 86, 181, 45, 14, 1, "#128", "&Bind"},
      {BS_PUSHBUTTON | group | tab, 138, 181, 45, 14, 2, "#128", "Cancel"},
  };
  ASSERT_EQ(count, 13);
  for (const Item& want : expected) {
    r.AlignDword(dialog.data);
    Item got;
    got.style = r.Dword();
    r.Dword();
    got.x = r.Short(), got.y = r.Short(), got.cx = r.Short(), got.cy = r.Short();
    got.id = r.Word();
    got.kind = r.Name();
    got.text = r.Name();
    r.p += r.Word();  // creation data
    SCOPED_TRACE(want.text.empty() ? std::to_string(want.id) : want.text);
    EXPECT_EQ(got.kind, want.kind);
    EXPECT_EQ(got.text, want.text);
    EXPECT_EQ(got.id, want.id);
    EXPECT_EQ((std::vector<int>{got.x, got.y, got.cx, got.cy}),
              (std::vector<int>{want.x, want.y, want.cx, want.cy}));
    EXPECT_EQ(got.style & want.style, want.style);
    EXPECT_TRUE(got.style & WS_VISIBLE);
    if (want.kind == "#131") {
      EXPECT_FALSE(got.style & LBS_SORT);
    }
    if (want.kind == "#130") {
      EXPECT_FALSE(got.style & WS_TABSTOP);
    }
    if (want.kind == "#128" && !(want.style & group)) {
      EXPECT_FALSE(got.style & WS_GROUP);
    }
  }
}

TEST(Resources, StringTableHoldsTheTextsAsTheyStand) {
  const struct {
    int id;
    const char* text;
  } strings[] = {
      {21, "Add File"},
      {22, " Solution"},
      {23, "Primary File"},
      {24, "Caution"},
      {25, "USR"},
      {26, "907142"},
      {27, "An error occured during binding. Please make sure that all the files to bind are not "
           "currently open in some other application and that they are not marked as read only."},
      {28, "The extension you selected is used by Windows or another application."},
  };
  for (const auto& s : strings) {
    char text[512] = {};
    LoadStringA(GetModuleHandleA(nullptr), s.id, text, sizeof text);
    EXPECT_STREQ(text, s.text) << s.id;
  }
  char own[512] = {};
  EXPECT_GT(LoadStringA(GetModuleHandleA(nullptr), IDS_PRIMARY_NAME_TOO_LONG, own, sizeof own), 0);
  EXPECT_NE(strstr(own, "31"), nullptr);
}

TEST(Resources, FileFilterIsTwentyOneBytes) {
  Bytes filter = Resource(MAKEINTRESOURCEA(IDR_FILTERLIST), "FILTERLIST");
  ASSERT_EQ(filter.size, 21u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(filter.data), filter.size),
            std::string("All files (*.*)\0*.*\0\0", 21));
}

TEST(Resources, IconHasLargeAndSmallImages) {
  HMODULE module = GetModuleHandleA(nullptr);
  for (int size : {32, 16}) {
    HICON icon = static_cast<HICON>(
        LoadImageA(module, MAKEINTRESOURCEA(IDI_BINDER), IMAGE_ICON, size, size, 0));
    ASSERT_NE(icon, nullptr) << size;
    ICONINFO info = {};
    ASSERT_TRUE(GetIconInfo(icon, &info));
    BITMAP bitmap = {};
    GetObjectA(info.hbmColor, sizeof bitmap, &bitmap);
    EXPECT_EQ(bitmap.bmWidth, size);
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    DestroyIcon(icon);
  }
}

TEST(Resources, SevenRuntimeImagesAreCarriedByteForByte) {
  char module[MAX_PATH];
  GetModuleFileNameA(nullptr, module, sizeof module);
  std::string dir(module, strrchr(module, '\\') + 1);
  const char* names[] = {"RUNTIME.EXE", "QB_USR.DLL", "QBTOOLS.DLL", "QBOLE.DLL",
                         "QBENGINE.DLL", "VTLNGENU.DLL", "VTSPELL.DLL"};
  for (int id = 1; id <= 7; ++id) {
    Bytes image = Resource(MAKEINTRESOURCEA(id), "FORK");
    ASSERT_NE(image.data, nullptr) << id;
    std::string file = FileContents(dir + "runtime\\" + names[id - 1]);
    ASSERT_FALSE(file.empty()) << names[id - 1];
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.data), image.size), file) << id;
  }
}

}  // namespace
