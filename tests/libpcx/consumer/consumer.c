/* A C99 program built against an installed libpcx with pkg-config: opens each file given by
   path and through a read callback, reads every page's facts, decodes every page in every
   format, checks that both ways agree, and frees everything (run under LeakSanitizer). */
#include <pcx/pcx.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct stream {
  FILE* file;
};

static ptrdiff_t read_stream(void* user, void* buffer, size_t size) {
  struct stream* s = (struct stream*)user;
  size_t got = fread(buffer, 1, size < 7 ? size : 7, s->file);
  if (got == 0 && ferror(s->file)) return -1;
  return (ptrdiff_t)got;
}

/* Decodes every page in every format; returns a checksum of the pixels, or 0 on a failure. */
static unsigned long decode_all(pcx_reader* reader) {
  static const pcx_format formats[] = {PCX_FORMAT_INDEX8, PCX_FORMAT_GREY8, PCX_FORMAT_RGB24,
                                       PCX_FORMAT_RGBA32, PCX_FORMAT_BGRA32};
  unsigned long sum = 1;
  uint64_t page;
  size_t f, i;
  for (page = 0; page < pcx_page_count(reader); ++page) {
    pcx_page_info info;
    pcx_page_info_init(&info);
    if (pcx_get_page_info(reader, page, &info) != PCX_OK || info.decodable != PCX_OK) return 0;
    for (f = 0; f < sizeof formats / sizeof formats[0]; ++f) {
      size_t stride = (size_t)info.width * pcx_format_bytes(formats[f]);
      unsigned char* pixels = (unsigned char*)malloc(stride * info.height + 1);
      uint32_t flags = 0;
      pcx_result r;
      if (pixels == NULL) return 0;
      r = pcx_decode_page(reader, page, formats[f], pixels, stride, NULL, NULL, &flags);
      if (r == PCX_ERR_UNSUPPORTED && info.palette_kind == PCX_PALETTE_NONE) {
        free(pixels);
        continue;
      }
      if (r != PCX_OK) {
        fprintf(stderr, "page %lu: %s\n", (unsigned long)page, pcx_strerror(r));
        free(pixels);
        return 0;
      }
      for (i = 0; i < stride * info.height; ++i) sum = sum * 31 + pixels[i];
      free(pixels);
    }
  }
  return sum;
}

int main(int argc, char** argv) {
  int i;
  if ((pcx_version() >> 16) != PCX_VERSION_MAJOR) return 1;
  for (i = 1; i < argc; ++i) {
    pcx_reader* by_path = NULL;
    pcx_reader* by_stream = NULL;
    struct stream s;
    unsigned long a, b;
    pcx_result r = pcx_open_path(argv[i], NULL, &by_path);
    if (r != PCX_OK) {
      fprintf(stderr, "%s: %s\n", argv[i], pcx_strerror(r));
      return 1;
    }
    s.file = fopen(argv[i], "rb");
    if (s.file == NULL) return 1;
    r = pcx_open_callback(read_stream, &s, NULL, &by_stream);
    fclose(s.file);
    if (r != PCX_OK) return 1;
    a = decode_all(by_path);
    b = decode_all(by_stream);
    printf("%s: %lu pages\n", argv[i], (unsigned long)pcx_page_count(by_path));
    pcx_close(by_path);
    pcx_close(by_stream);
    if (a == 0 || a != b) return 1;
  }
  return 0;
}
