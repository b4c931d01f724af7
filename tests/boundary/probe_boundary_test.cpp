// Probing through the real boundary: a host loads the module, probes files it wrote, and
// destroys every descriptor it was handed through the base class.
#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/module_host.h"
#include "support/pcx_oracle.h"
#include "support/probe_fixtures.h"
#include "support/test_support.h"

namespace {

using pcx_oracle::Bytes;
using testing_support::desc_fields;
using testing_support::expected_fields;
using testing_support::Figures;
using testing_support::pcx_image;

struct Probe {
  bool ok;
  std::unique_ptr<glib::BaseFormatDesc> desc;  // destroyed through the base class
};

class ModuleProbe : public testing::Test {
 protected:
  Probe probe(const std::string& path, uint32_t reserved = 0) {
    glib::BaseFormatDesc* raw = nullptr;
    const bool ok = host_.get_file_info(path.c_str(), reserved, &raw);
    return {ok, std::unique_ptr<glib::BaseFormatDesc>(raw)};
  }
  std::string write(const std::string& name, const Bytes& bytes) {
    testing_support::write_file(dir_.file(name), bytes);
    return dir_.file(name);
  }
  testing_support::ModuleHost host_;
  testing_support::TempDir dir_;
};

TEST_F(ModuleProbe, ReportsTheFirstImageOfPcxAndDcxFiles) {
  Bytes damaged = pcx_image(2, 2);
  damaged[0] = 0;
  const struct {
    const char* name;
    Bytes bytes;
    bool ok;
    Figures figures;
  } cases[] = {
      {"vga.pcx", pcx_image(640, 480), true, {7, 640, 480, 8, 1}},
      {"rgb.pcx", pcx_image(20, 10, 8, 3), true, {7, 20, 10, 24, 1}},
      {"three.dcx",
       pcx_oracle::dcx({pcx_image(30, 20, 1, 4), damaged, pcx_image(9, 9)}),
       true,
       {8, 30, 20, 4, 3}},
      {"signature.dcx", pcx_oracle::dcx_raw({}), true, {8, 0, 0, 0, 0}},
      {"damaged.pcx", damaged, false, {7, 0, 0, 0, 1}},
      {"short.pcx", {10, 5}, false, {7, 0, 0, 0, 1}},
      {"beyond.dcx", pcx_oracle::dcx_raw({0x80000000u, 0}), false, {8, 0, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write(c.name, c.bytes);
    for (const uint32_t reserved : {0u, 1u, 0xFFFFFFFFu}) {  // never read
      Probe p = probe(path, reserved);
      EXPECT_EQ(p.ok, c.ok);
      ASSERT_NE(p.desc, nullptr);
      Figures expected = c.figures;
      expected.file_size = static_cast<uint32_t>(c.bytes.size());
      EXPECT_EQ(desc_fields(*p.desc), expected_fields(expected));
    }
  }
}

TEST_F(ModuleProbe, FileThatCannotBeOpenedStillHandsOutADescriptor) {
  Probe p = probe(dir_.file("missing.pcx"));
  EXPECT_FALSE(p.ok);
  ASSERT_NE(p.desc, nullptr);
  EXPECT_EQ(desc_fields(*p.desc), expected_fields({}));
  EXPECT_FALSE(host_.get_file_info(dir_.file("missing.pcx").c_str(), 0, nullptr));
}

}  // namespace
