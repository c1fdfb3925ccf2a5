// qv-window-probe: looks at and drives top-level X11 windows for the window tests, without a
// window manager. Windows are named by their WM_WINDOW_ROLE ("main", "splashscreen"), or as
// "title:TEXT" by their title (the shell's message dialogs have no role).
//
//   qv-window-probe list                      one JSON line per role-named window
//   qv-window-probe shot ROLE FILE.png        the window's pixels as a PNG
//   qv-window-probe pixel ROLE X Y            "rrggbb" of one pixel, window coordinates
//   qv-window-probe colours ROLE [X Y W H]    how many distinct colours the window (or that
//                                             rectangle of it) shows
//   qv-window-probe class ROLE                the window's WM_CLASS, "instance class"
//   qv-window-probe pid ROLE                  the window's _NET_WM_PID
//   qv-window-probe click ROLE X Y            a primary-button click, window coordinates
//   qv-window-probe key ROLE KEYSYM           a key press and release ("Escape"), the pointer
//                                             in the window so that it takes the keys
//   qv-window-probe moveresize ROLE X Y W H
//   qv-window-probe close ROLE                asks the window to close (WM_DELETE_WINDOW)
//   qv-window-probe unmap ROLE                hides the window behind its owner's back, as a
//                                             window manager's minimise does
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

struct Info {
  Window id;
  std::string role;
  bool mapped;
  int x, y, width, height;
};

std::string text_property(Display* d, Window w, const char* name) {
  Atom atom = XInternAtom(d, name, False);
  XTextProperty prop;
  if (!XGetTextProperty(d, w, &prop, atom) || !prop.value) return "";
  std::string s(reinterpret_cast<char*>(prop.value), prop.nitems);
  XFree(prop.value);
  return s;
}

std::vector<Info> windows(Display* d) {
  Window root = DefaultRootWindow(d), parent, *children = nullptr;
  unsigned count = 0;
  std::vector<Info> out;
  if (!XQueryTree(d, root, &root, &parent, &children, &count)) return out;
  for (unsigned i = 0; i < count; ++i) {
    std::string role = text_property(d, children[i], "WM_WINDOW_ROLE");
    if (role.empty()) continue;
    XWindowAttributes a;
    XGetWindowAttributes(d, children[i], &a);
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(d, children[i], root, 0, 0, &x, &y, &child);
    out.push_back({children[i], role, a.map_state == IsViewable, x, y, a.width, a.height});
  }
  if (children) XFree(children);
  return out;
}

std::optional<Info> find(Display* d, const std::string& role) {
  for (const auto& w : windows(d))
    if (w.role == role) return w;
  if (!role.starts_with("title:")) return std::nullopt;
  Window root = DefaultRootWindow(d), parent, *children = nullptr;
  unsigned count = 0;
  std::optional<Info> out;
  if (!XQueryTree(d, root, &root, &parent, &children, &count)) return out;
  for (unsigned i = 0; i < count && !out; ++i) {
    XWindowAttributes a;
    if (text_property(d, children[i], "_NET_WM_NAME") != role.substr(6) ||
        !XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable)
      continue;
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(d, children[i], root, 0, 0, &x, &y, &child);
    out = Info{children[i], role, true, x, y, a.width, a.height};
  }
  if (children) XFree(children);
  return out;
}

void chunk(FILE* f, const char* type, const std::string& data) {
  unsigned char len[4] = {static_cast<unsigned char>(data.size() >> 24),
                          static_cast<unsigned char>(data.size() >> 16),
                          static_cast<unsigned char>(data.size() >> 8),
                          static_cast<unsigned char>(data.size())};
  fwrite(len, 1, 4, f);
  std::string body = std::string(type, 4) + data;
  fwrite(body.data(), 1, body.size(), f);
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  unsigned char c[4] = {static_cast<unsigned char>(crc >> 24), static_cast<unsigned char>(crc >> 16),
                        static_cast<unsigned char>(crc >> 8), static_cast<unsigned char>(crc)};
  fwrite(c, 1, 4, f);
}

int shot(Display* d, const Info& w, const char* file) {
  XImage* img = XGetImage(d, w.id, 0, 0, w.width, w.height, AllPlanes, ZPixmap);
  if (!img) return 1;
  std::string raw;
  for (int y = 0; y < w.height; ++y) {
    raw.push_back('\0');
    for (int x = 0; x < w.width; ++x) {
      unsigned long p = XGetPixel(img, x, y);
      raw.push_back(static_cast<char>((p >> 16) & 0xff));
      raw.push_back(static_cast<char>((p >> 8) & 0xff));
      raw.push_back(static_cast<char>(p & 0xff));
    }
  }
  XDestroyImage(img);
  uLongf size = compressBound(raw.size());
  std::string packed(size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
            reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 6);
  packed.resize(size);
  FILE* f = fopen(file, "wb");
  if (!f) return 1;
  fwrite("\x89PNG\r\n\x1a\n", 1, 8, f);
  std::string ihdr(13, '\0');
  for (int i = 0; i < 4; ++i) {
    ihdr[i] = static_cast<char>(w.width >> (24 - 8 * i));
    ihdr[4 + i] = static_cast<char>(w.height >> (24 - 8 * i));
  }
  ihdr[8] = 8;  // bit depth
  ihdr[9] = 2;  // RGB
  chunk(f, "IHDR", ihdr);
  chunk(f, "IDAT", packed);
  chunk(f, "IEND", "");
  fclose(f);
  return 0;
}

// A window nothing has drawn into yet is one flat colour; a drawn page has text and images.
int colours(Display* d, const Info& w, int x0, int y0, int width, int height) {
  if (x0 < 0 || y0 < 0 || width <= 0 || height <= 0 || x0 + width > w.width ||
      y0 + height > w.height)
    return 2;
  XImage* img = XGetImage(d, w.id, x0, y0, width, height, AllPlanes, ZPixmap);
  if (!img) return 1;
  std::unordered_set<unsigned long> seen;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) seen.insert(XGetPixel(img, x, y) & 0xffffff);
  XDestroyImage(img);
  std::printf("%zu\n", seen.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "qv-window-probe: no display\n");
    return 1;
  }
  std::string cmd = argv[1];
  if (cmd == "list") {
    for (const auto& w : windows(d))
      std::printf("{\"role\":\"%s\",\"mapped\":%s,\"x\":%d,\"y\":%d,\"width\":%d,\"height\":%d}\n",
                  w.role.c_str(), w.mapped ? "true" : "false", w.x, w.y, w.width, w.height);
    return 0;
  }
  if (argc < 3) return 2;
  auto w = find(d, argv[2]);
  if (!w) {
    std::fprintf(stderr, "qv-window-probe: no window %s\n", argv[2]);
    return 1;
  }
  if (cmd == "shot" && argc == 4) return shot(d, *w, argv[3]);
  if (cmd == "colours" && argc == 3) return colours(d, *w, 0, 0, w->width, w->height);
  if (cmd == "colours" && argc == 7)
    return colours(d, *w, std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]),
                   std::atoi(argv[6]));
  if (cmd == "pixel" && argc == 5) {
    XImage* img = XGetImage(d, w->id, std::atoi(argv[3]), std::atoi(argv[4]), 1, 1, AllPlanes, ZPixmap);
    if (!img) return 1;
    std::printf("%06lx\n", XGetPixel(img, 0, 0) & 0xffffff);
    XDestroyImage(img);
    return 0;
  }
  if (cmd == "icon" && argc == 3) {  // the sizes in the window's _NET_WM_ICON, e.g. "32 128 256"
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(d, w->id, XInternAtom(d, "_NET_WM_ICON", False), 0, 1 << 20, False,
                       XA_CARDINAL, &type, &format, &count, &after, &data);
    auto* v = reinterpret_cast<unsigned long*>(data);  // 32-bit items arrive as longs
    for (unsigned long i = 0; i + 1 < count; i += 2 + v[i] * v[i + 1]) std::printf("%lu ", v[i]);
    std::printf("\n");
    if (data) XFree(data);
    return 0;
  }
  if (cmd == "class" && argc == 3) {
    XClassHint hint{};
    if (!XGetClassHint(d, w->id, &hint)) return 1;
    std::printf("%s %s\n", hint.res_name ? hint.res_name : "",
                hint.res_class ? hint.res_class : "");
    XFree(hint.res_name);
    XFree(hint.res_class);
    return 0;
  }
  if (cmd == "pid" && argc == 3) {
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(d, w->id, XInternAtom(d, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL,
                       &type, &format, &count, &after, &data);
    if (count == 1) std::printf("%lu\n", *reinterpret_cast<unsigned long*>(data));
    if (data) XFree(data);
    return count == 1 ? 0 : 1;
  }
  if (cmd == "click" && argc == 5) {
    XTestFakeMotionEvent(d, -1, w->x + std::atoi(argv[3]), w->y + std::atoi(argv[4]), 0);
    XTestFakeButtonEvent(d, 1, True, 0);
    XTestFakeButtonEvent(d, 1, False, 20);
    XSync(d, False);
    return 0;
  }
  if (cmd == "key" && argc == 4) {
    KeyCode code = XKeysymToKeycode(d, XStringToKeysym(argv[3]));
    if (code == 0) {
      std::fprintf(stderr, "no key %s\n", argv[3]);
      return 1;
    }
    XTestFakeMotionEvent(d, -1, w->x + w->width / 2, w->y + w->height / 2, 0);
    XTestFakeKeyEvent(d, code, True, 0);
    XTestFakeKeyEvent(d, code, False, 20);
    XSync(d, False);
    return 0;
  }
  if (cmd == "moveresize" && argc == 7) {
    XMoveResizeWindow(d, w->id, std::atoi(argv[3]), std::atoi(argv[4]),
                      static_cast<unsigned>(std::atoi(argv[5])), static_cast<unsigned>(std::atoi(argv[6])));
    XSync(d, False);
    return 0;
  }
  if (cmd == "unmap") {
    XUnmapWindow(d, w->id);
    XSync(d, False);
    return 0;
  }
  if (cmd == "close") {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w->id;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w->id, False, NoEventMask, &e);
    XSync(d, False);
    return 0;
  }
  return 2;
}
