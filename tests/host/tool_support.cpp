#include "tool_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <png.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/test_support.h"

namespace host_tests {

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The built tool's path followed by `args`, as execv wants them.
class ToolArgv {
 public:
  explicit ToolArgv(const std::vector<std::string>& args)
      : text_{std::string(PCX_BIN_DIR) + "/pcxtool"} {
    text_.insert(text_.end(), args.begin(), args.end());
    for (std::string& a : text_) pointers_.push_back(a.data());
    pointers_.push_back(nullptr);
  }
  const char* path() const { return text_[0].c_str(); }
  char** data() { return pointers_.data(); }

 private:
  std::vector<std::string> text_;
  std::vector<char*> pointers_;
};

}  // namespace

pid_t start_tool(const std::vector<std::string>& args, const std::vector<std::string>& env,
                 const std::string& out_path, const std::string& err_path) {
  ToolArgv argv(args);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || in < 0) _exit(125);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    for (const std::string& e : env) putenv(strdup(e.c_str()));
    execv(argv.path(), argv.data());
    _exit(126);
  }
  return pid;
}

int wait_tool(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string describe(const RunResult& r) {
  // Binary output (an image on stdout) is cut short.
  return "status " + std::to_string(r.status) + "\nstdout: " + r.out.substr(0, 2000) +
         "\nstderr: " + r.err;
}

std::string tool_path() { return std::string(PCX_BIN_DIR) + "/pcxtool"; }

RunResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      const std::string& stdin_path) {
  testing_support::TempDir dir;
  std::vector<std::string> text = argv;
  std::vector<char*> pointers;
  for (std::string& a : text) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  const std::string out_path = dir.file("out");
  const std::string err_path = dir.file("err");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = open(stdin_path.c_str(), O_RDONLY);
    if (out < 0 || err < 0 || in < 0) _exit(125);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    for (const std::string& e : env) putenv(strdup(e.c_str()));
    execv(pointers[0], pointers.data());
    _exit(126);
  }
  RunResult r;
  r.status = wait_tool(pid);
  r.out = slurp(out_path);
  r.err = slurp(err_path);
  return r;
}

RunResult run_tool(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  testing_support::TempDir dir;
  const pid_t pid = start_tool(args, env, dir.file("out"), dir.file("err"));
  RunResult r;
  r.status = wait_tool(pid);
  r.out = slurp(dir.file("out"));
  r.err = slurp(dir.file("err"));
  return r;
}

bool wait_for_open_file(pid_t pid, const std::string& prefix, int timeout_ms) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (int waited = 0; waited < timeout_ms; ++waited) {
    if (DIR* d = opendir(fds.c_str())) {
      bool found = false;
      while (dirent* e = readdir(d)) {
        char target[4096];
        const ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)).rfind(prefix, 0) == 0) {
          found = true;
        }
      }
      closedir(d);
      if (found) return true;
    }
    usleep(1000);
  }
  return false;
}

RunResult run_tool_on_terminal(const std::vector<std::string>& args) {
  ToolArgv argv(args);
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) {
    execv(argv.path(), argv.data());
    _exit(126);
  }
  RunResult r;
  char buf[4096];
  while (true) {
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has closed the terminal
    r.err.append(buf, static_cast<size_t>(n));
  }
  close(master);
  r.status = wait_tool(pid);
  return r;
}

void write_raw_png(const std::string& path, const RawPng& img) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot write " + path);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    throw std::runtime_error("libpng failed writing " + path);
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, img.width, img.height, img.bit_depth, img.colour_type,
               img.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_color> palette;
  for (size_t i = 0; i + 2 < img.palette.size(); i += 3) {
    palette.push_back({img.palette[i], img.palette[i + 1], img.palette[i + 2]});
  }
  if (!palette.empty()) png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
  png_color_16 trans_value{};
  if (!img.trns.empty()) {
    if (img.colour_type == PNG_COLOR_TYPE_PALETTE) {
      png_set_tRNS(png, info, img.trns.data(), static_cast<int>(img.trns.size()), nullptr);
    } else if (img.colour_type == PNG_COLOR_TYPE_GRAY) {
      trans_value.gray = static_cast<png_uint_16>(img.trns[0] << 8 | img.trns[1]);
      png_set_tRNS(png, info, nullptr, 0, &trans_value);
    } else {
      trans_value.red = static_cast<png_uint_16>(img.trns[0] << 8 | img.trns[1]);
      trans_value.green = static_cast<png_uint_16>(img.trns[2] << 8 | img.trns[3]);
      trans_value.blue = static_cast<png_uint_16>(img.trns[4] << 8 | img.trns[5]);
      png_set_tRNS(png, info, nullptr, 0, &trans_value);
    }
  }
  png_write_info(png, info);
  const size_t stride = img.rows.size() / img.height;
  std::vector<png_bytep> rows(img.height);
  for (uint32_t y = 0; y < img.height; ++y) {
    rows[y] = const_cast<png_bytep>(img.rows.data()) + y * stride;
  }
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
}

Rgb read_png_rgb(const std::string& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, path.c_str()) == 0) {
    throw std::runtime_error("cannot read PNG " + path + ": " + image.message);
  }
  image.format = PNG_FORMAT_RGB;
  Rgb out;
  out.width = image.width;
  out.height = image.height;
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  png_color white{255, 255, 255};
  if (png_image_finish_read(&image, &white, out.pixels.data(), 0, nullptr) == 0) {
    throw std::runtime_error("cannot decode PNG " + path + ": " + image.message);
  }
  return out;
}

void write_png_rgb(const std::string& path, const Rgb& img) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = img.width;
  image.height = img.height;
  image.format = PNG_FORMAT_RGB;
  if (png_image_write_to_file(&image, path.c_str(), 0, img.pixels.data(), 0, nullptr) == 0) {
    throw std::runtime_error("cannot write PNG " + path + ": " + image.message);
  }
}

Rgb test_picture(uint32_t width, uint32_t height) {
  Rgb img;
  img.width = width;
  img.height = height;
  img.pixels.resize(size_t{width} * height * 3);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = &img.pixels[(size_t{y} * width + x) * 3];
      p[0] = static_cast<uint8_t>(x * 255 / (width > 1 ? width - 1 : 1));
      p[1] = static_cast<uint8_t>(y * 255 / (height > 1 ? height - 1 : 1));
      p[2] = static_cast<uint8_t>(((x / 8 + y / 8) % 2) * 200 + 20);
    }
  }
  return img;
}

Rgb noise_picture(uint32_t width, uint32_t height) {
  Rgb img;
  img.width = width;
  img.height = height;
  img.pixels.resize(size_t{width} * height * 3);
  uint32_t state = 12345;
  for (uint8_t& v : img.pixels) {
    state = state * 1664525u + 1013904223u;
    v = static_cast<uint8_t>(state >> 24);
  }
  return img;
}

}  // namespace host_tests
