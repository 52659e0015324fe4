/*
 * Feeds fixed text in the layout of Linux's /proc/net/tcp and tcp6 to parse_tcp_table and checks
 * the order, printed addresses and inodes of the listening sockets.
 */
#include <gtest/gtest.h>

#include "platform/linux/base/proc_net.hpp"

namespace {

using lumo::platform::linux_proc::parse_tcp_table;

TEST(ProcNet, ListeningSocketsOfBothTables) {
  const char* v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:CAA6 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4242 1 0 100 0 0 10 "
      "0\n"
      "   1: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 17 1 0 100 0 0 10 0\n"
      "   2: 0100007F:CAA6 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 99 1 0 20 4 30 10 "
      "-1\n";
  const auto l4 = parse_tcp_table(v4, false);
  // State 0A is listening and 01 an established connection, so the third row is dropped although
  // its local address equals the first row's.
  ASSERT_EQ(l4.size(), 2u);
  EXPECT_EQ(l4[0].address, "127.0.0.1:51878");
  EXPECT_EQ(l4[0].inode, 4242u);
  EXPECT_EQ(l4[1].address, "0.0.0.0:22");

  const char* v6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000000000000:CAB6 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000     0        0 555 1 0 100 0 0 10 0\n"
      "   1: 00000000000000000000000001000000:D71E 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000     0        0 556 1 0 100 0 0 10 0\n";
  const auto l6 = parse_tcp_table(v6, true);
  ASSERT_EQ(l6.size(), 2u);
  EXPECT_EQ(l6[0].address, "[::]:51894");
  // Each 32-bit word is swapped on its own: the last, 01000000, becomes 00000001, hence ::1.
  EXPECT_EQ(l6[1].address, "[::1]:55070");
  EXPECT_EQ(l6[1].inode, 556u);
}

}  // namespace
