// The program's resources as the test program carries them: what the code
// relies on in the dialog template, the string table, the file filter, the
// icon and the seven runtime images.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/resources/resource_ids.h"
#include "bind/bind_error_text.h"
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
  int id;
  std::string kind, text;
};

// What the program relies on: the class its window procedure is registered
// under, the caption others find it by, and per control, in tab order, its
// id, kind, text (with its mnemonic) and the styles the code depends on: an
// unsorted, notifying list (entries stay in the order added, selection
// changes reach the dialog), an upper-case extension field, Bind as the
// default button, an automatic kiosk check box.
TEST(Resources, DialogTemplateHoldsEveryControlInTabOrder) {
  Bytes dialog = Resource("ZAZIVAZA", MAKEINTRESOURCEA(5));  // RT_DIALOG
  ASSERT_NE(dialog.data, nullptr);
  TemplateReader r{dialog.data};
  DWORD style = r.Dword();
  r.Dword();  // extended style
  int count = r.Word();
  r.p += 8;   // position and size
  EXPECT_EQ(r.Name(), "");  // no menu
  EXPECT_STRCASEEQ(r.Name().c_str(), "ZAZivaza");  // class names compare without case
  EXPECT_EQ(r.Name(), "Binding Options");
  ASSERT_TRUE(style & DS_SETFONT);
  r.Word();
  r.Name();  // the font

  const DWORD tab = WS_TABSTOP;
  const Item expected[] = {
      {0, 0xFFFF, "#130", "&Solution name:"},
      {tab, 3, "#129", ""},
      {0, 0xFFFF, "#130", "Highlighted file will be &primary file:"},
      {LBS_NOTIFY | LBS_USETABSTOPS | tab, 4, "#131", ""},
      {tab, 9, "#128", "Add &file..."},
      {tab, 10, "#128", "&Remove"},
      {0, 0xFFFF, "#130", "Three-character e&xtension:"},
      {ES_UPPERCASE | tab, 5, "#129", ""},
      {0, 0xFFFF, "#130", "Binding &key:"},
      {tab, 6, "#129", ""},
      {BS_AUTOCHECKBOX | tab, 8, "#128", "Run solution in kiosk &mode"},
      {BS_DEFPUSHBUTTON | tab, 1, "#128", "&Bind"},
      {tab, 2, "#128", "Cancel"},
  };
  ASSERT_EQ(count, 13);
  for (const Item& want : expected) {
    r.AlignDword(dialog.data);
    Item got;
    got.style = r.Dword();
    r.Dword();
    r.p += 8;
    got.id = r.Word();
    got.kind = r.Name();
    got.text = r.Name();
    r.p += r.Word();  // creation data
    SCOPED_TRACE(want.text.empty() ? std::to_string(want.id) : want.text);
    EXPECT_EQ(got.kind, want.kind);
    EXPECT_EQ(got.text, want.text);
    EXPECT_EQ(got.id, want.id);
    EXPECT_EQ(got.style & want.style, want.style);
    if (want.kind == "#131") {
      EXPECT_FALSE(got.style & LBS_SORT);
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
      {27, kBindErrorText},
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
