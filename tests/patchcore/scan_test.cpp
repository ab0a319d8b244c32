#include "patchcore/scan.hpp"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"
#include "tests/support/tree_builder.hpp"

namespace {

using kel::test::TempDir;

TEST(HashFile, DigestsAndSizesAcrossBufferBoundaries) {
  TempDir dir;
  // Empty, one byte, exactly one read buffer, and a buffer plus a tail.
  for (std::size_t size : {std::size_t(0), std::size_t(1), patchcore::kReadBufferBytes, patchcore::kReadBufferBytes * 2 + 7}) {
    SCOPED_TRACE(size);
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 31 + 7);
    kel::test::write_file(dir / "f", content);
    auto h = patchcore::hash_file(dir / "f");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->sha256, kel::test::sha256_hex(content));
    EXPECT_EQ(h->size, size);
  }
}

TEST(HashFile, MissingFileIsNotFound) {
  TempDir dir;
  auto h = patchcore::hash_file(dir / "absent");
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().kind(), patchcore::IoKind::NotFound);
}

// A copy that hashes (or copies) through another reader on the same thread must
// not share its buffer: the inner use would overwrite bytes the outer one holds.
TEST(ScratchBuffer, NestedLeaseGetsItsOwnBufferAndTheThreadBufferIsReused) {
  char* outer_data = nullptr;
  {
    patchcore::ScratchBuffer outer;
    outer_data = outer.span().data();
    patchcore::ScratchBuffer inner;
    EXPECT_NE(inner.span().data(), outer_data);
    EXPECT_EQ(inner.span().size(), patchcore::kReadBufferBytes);
  }
  patchcore::ScratchBuffer again;
  EXPECT_EQ(again.span().data(), outer_data);
}

}  // namespace
