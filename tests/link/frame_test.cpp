// Command frame header, CRC-16/XMODEM and the closed command interface.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string_view>
#include <vector>

#include "crc16.h"
#include "hexra/link.h"

namespace {

TEST(Crc16, XmodemCheckValueOverDigits) {
  constexpr std::string_view digits = "123456789";
  EXPECT_EQ(
      hexra::crc16_xmodem({reinterpret_cast<const std::uint8_t *>(digits.data()), digits.size()}),
      0x31C3);
  // The register starts at zero and nothing is XORed in at the end, so an empty span gives 0.
  EXPECT_EQ(hexra::crc16_xmodem({}), 0x0000);
}

TEST(Frame, HeaderAndCrcOfEmptyTolkRequest) {
  std::array<std::uint8_t, 8> f{};
  // A nonzero fill shows that the zeros expected at bytes 1 and 5 are really written by
  // cmd_header_init.
  f.fill(0xAA);
  cmd_header_init(f.data(), 8, 0xEF, 0x15, 0x01);
  EXPECT_EQ(cmd_crc_calc(f.data()), SUCCESS);
  // The CRC covers the six header bytes and comes to 0xC6E4, stored low byte first like the
  // length.
  EXPECT_EQ(f, (std::array<std::uint8_t, 8>{0x08, 0x00, 0xEF, 0x15, 0x01, 0x00, 0xE4, 0xC6}));
  EXPECT_EQ(cmd_crc_check(f.data()), SUCCESS);
}

TEST(Frame, HeaderTakesLowBitsAndLeavesPayloadAlone) {
  std::array<std::uint8_t, 10> f{};
  f.fill(0x5A);
  // Each argument is cut to its field's width: 0x1000A becomes length 0x000A, and 0x1EF, 0x215 and
  // 0x301 become EF, 15 and 01.
  cmd_header_init(f.data(), 0x1000A, 0x1EF, 0x215, 0x301);
  EXPECT_EQ(f, (std::array<std::uint8_t, 10>{0x0A, 0x00, 0xEF, 0x15, 0x01, 0x00, 0x5A, 0x5A, 0x5A,
                                             0x5A}));
}

TEST(Frame, CrcCheckDetectsEveryFlippedBit) {
  std::vector<std::uint8_t> f(40);
  cmd_header_init(f.data(), 40, 0xEF, 0x04, 0x02);
  // The payload fills bytes 6 to 37; the last two of the 40 hold the CRC, whose own bits are
  // flipped below as well.
  for (std::size_t i = 6; i < 38; ++i) f[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_EQ(cmd_crc_calc(f.data()), SUCCESS);
  ASSERT_EQ(cmd_crc_check(f.data()), SUCCESS);
  for (std::size_t i = 2; i < 40; ++i) {  // the length bytes themselves select the span
    for (int bit = 0; bit < 8; ++bit) {
      f[i] ^= static_cast<std::uint8_t>(1u << bit);
      EXPECT_EQ(cmd_crc_check(f.data()), E_ERROR) << "byte " << i << " bit " << bit;
      // Undo the flip so that each check sees exactly one wrong bit.
      f[i] ^= static_cast<std::uint8_t>(1u << bit);
    }
  }
}

TEST(Frame, CrcRefusesFramesOutsideBufferBounds) {
  // A length field below the minimum or beyond the shared buffer is never trusted.
  for (unsigned len : {0u, 1u, 2u, 7u, HEXRA_FRAME_BUF_SIZE + 1u, 0xFFFFu}) {
    // Only 16 bytes back lengths of up to 0xFFFF, so the refusal has to come from the length field
    // before the span is read.
    std::array<std::uint8_t, 16> f{};
    f[0] = static_cast<std::uint8_t>(len & 0xFF);
    f[1] = static_cast<std::uint8_t>(len >> 8);
    const auto before = f;
    EXPECT_EQ(cmd_crc_calc(f.data()), E_INVALID) << len;
    // A refused frame gets no CRC written into it.
    EXPECT_EQ(f, before);
    EXPECT_EQ(cmd_crc_check(f.data()), E_ERROR) << len;
  }
  EXPECT_EQ(cmd_crc_calc(nullptr), E_INVALID);
  EXPECT_EQ(cmd_crc_check(nullptr), E_ERROR);
  cmd_header_init(nullptr, 8, 0xEF, 0, 0);  // no crash
}

TEST(Frame, SharedBufferIsStableAndFullSize) {
  std::uint8_t *buf = cmd_buf_ptr_get();
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(buf, cmd_buf_ptr_get());
  std::memset(buf, 0xCD, HEXRA_FRAME_BUF_SIZE);  // ASan would flag a short buffer
  // The full buffer size is still accepted; one byte more is refused in the test above.
  cmd_header_init(buf, HEXRA_FRAME_BUF_SIZE, 0xEF, 0x15, 0x02);
  EXPECT_EQ(cmd_crc_calc(buf), SUCCESS);
  EXPECT_EQ(cmd_crc_check(buf), SUCCESS);
}

TEST(CommandInterface, ClosedInterfaceRefusesWork) {
  EXPECT_EQ(cmd_iface_is_open(), 0);
  std::uint8_t *buf = cmd_buf_ptr_get();
  cmd_header_init(buf, 8, 0xEF, 0x15, 0x01);
  cmd_crc_calc(buf);
  EXPECT_EQ(cmd_execution(buf, 8), E_UNINIT);
  // The open check comes before the argument check: a null frame gives E_IO_ARG only on an open
  // interface.
  EXPECT_EQ(cmd_execution(nullptr, 8), E_UNINIT);
  EXPECT_EQ(vorn_cmd_iface_deinit(), E_UNINIT);
}

}  // namespace
