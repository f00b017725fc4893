// The C interface: a whole session, and the header compiled as C.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "client/tlm_c.h"
#include "support/e2e.h"

namespace {

namespace t = tlmd::testing;

// Two connections compete for a pack of one token: b is refused while a holds it and served once a
// has checked it in.
TEST(ClientCApi, OpenCheckoutCheckinClose) {
  t::TestServer srv;
  std::string packs = srv.dir.file("packs.txt");
  t::write_file(packs, "PACK cad 1 1 1\n");
  ASSERT_TRUE(t::start_test_server(&srv, {"StartTime=0", "PackFile=" + packs}));
  std::string servers = "127.0.0.1:" + std::to_string(srv.port);

  tlm_conn* a = nullptr;
  tlm_conn* b = nullptr;
  ASSERT_EQ(tlm_open(servers.c_str(), "cad", &a), TLM_OK);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(tlm_open(servers.c_str(), nullptr, &b), TLM_OK);
  EXPECT_EQ(tlm_checkout(a, "cad", 1, 0), TLM_OK);
  EXPECT_EQ(tlm_checkout(b, "cad", 1, 0), TLM_NO_LICENSES);
  // Zero tokens is an invalid argument, not a shortage, even while the pack is used up.
  EXPECT_EQ(tlm_checkout(b, "cad", 0, 0), TLM_INVALID_ARGUMENT);
  EXPECT_EQ(tlm_keep_alive(a), TLM_OK);
  EXPECT_EQ(tlm_checkin(a, "cad"), TLM_OK);
  EXPECT_EQ(tlm_checkout(b, "cad", 1, TLM_SHARED), TLM_OK);

  std::string text = tlm_status_text(b, "alpha", "cad", TLM_NO_LICENSES);
  EXPECT_EQ(text.rfind("Server alpha", 0), 0u) << text;
  EXPECT_NE(text.find("cad"), std::string::npos) << text;
  char small[8];
  // The copy is cut to fit and ended with a NUL: 8 bytes take "Server " and the NUL, and the
  // result is 7, the bytes copied, not the full length.
  size_t n = tlm_status_text_copy(b, "alpha", "cad", TLM_NO_LICENSES, small, sizeof small);
  EXPECT_EQ(n, sizeof small - 1);
  EXPECT_EQ(std::string(small), text.substr(0, sizeof small - 1));

  EXPECT_EQ(tlm_close(a), TLM_OK);
  EXPECT_EQ(tlm_close(b), TLM_OK);
  EXPECT_EQ(tlm_close(nullptr), TLM_BAD_INSTANCE);

  // Starts out non-null, so the null below shows that a failed open sets the handle.
  tlm_conn* none = reinterpret_cast<tlm_conn*>(1);
  EXPECT_EQ(tlm_open("no-such-host.invalid", nullptr, &none), TLM_HOST_UNKNOWN);
  EXPECT_EQ(none, nullptr);
}

TEST(ClientCApi, HeaderIsC) {
  if (std::system("command -v cc >/dev/null 2>&1") != 0) GTEST_SKIP() << "no C compiler";
  // The shell's printf turns \n into the line end that the #include needs. With -pedantic and
  // -Werror, anything in the header that isn't C99 fails the command.
  std::string cmd = std::string(
                        "printf '#include \"client/tlm_c.h\"\\nint main(void) { "
                        "tlm_conn* c = 0; return tlm_open(0, 0, &c) + TLM_SHARED; }\\n' | "
                        "cc -std=c99 -Wall -Wextra -Werror -pedantic -fsyntax-only -I ") +
                    TLMD_SOURCE_DIR + "/src -x c -";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

}  // namespace
