#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <random>

#include "common/base64.hpp"
#include "support/minisign_fixture.hpp"
#include "updater/verify/minisign.hpp"

using namespace lumo::updater;
using lumo::test::TestKeyPair;
using lumo::test::to_base64;

namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

const std::string kDifferentKey = "The signature was created with a different key than the one provided";
const std::string kFailed = "The signature verification failed";
const std::string kInvalid = "Invalid encoding in minisign data";
const std::string kUnsupported = "This signature algorithm is not supported by this implementation";

TEST(UpdaterMinisign, VerifiesBothModes) {
  auto key = TestKeyPair::generate();
  auto bundle = bytes("bundle bytes\x00\xff");
  for (bool prehashed : {true, false}) {
    auto sig = key.signature_base64(bundle, "timestamp:1\tfile:b.msi", prehashed);
    auto r = verify_bundle(bundle, key.public_key_base64(), sig);
    EXPECT_TRUE(r.ok()) << (prehashed ? "ED: " : "Ed: ") << r.error();
    auto decoded = decode_signature(sig);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded->prehashed(), prehashed);
    EXPECT_EQ(decoded->trusted_comment, "timestamp:1\tfile:b.msi");
  }
  // An empty bundle is still a bundle.
  EXPECT_TRUE(verify_bundle({}, key.public_key_base64(), key.signature_base64({}, "c")).ok());
}

TEST(UpdaterMinisign, TamperingFails) {
  auto key = TestKeyPair::generate();
  auto other = TestKeyPair::generate();
  auto bundle = bytes("the real bundle");
  for (bool prehashed : {true, false}) {
    const std::string text = key.signature_text(bundle, "trusted", prehashed);
    auto changed = bundle;
    changed[3] ^= 1;
    EXPECT_EQ(verify_bundle(changed, key.public_key_base64(), to_base64(text)).error(), kFailed);

    std::string comment = text;
    comment.replace(comment.find("trusted comment: trusted"), 24, "trusted comment: trustee");
    EXPECT_EQ(verify_bundle(bundle, key.public_key_base64(), to_base64(comment)).error(), kFailed);

    EXPECT_EQ(verify_bundle(bundle, other.public_key_base64(), to_base64(text)).error(), kDifferentKey);

    // Same key id, other key: only the signature check can tell.
    auto twin = other;
    twin.key_id = key.key_id;
    EXPECT_EQ(verify_bundle(bundle, twin.public_key_base64(), to_base64(text)).error(), kFailed);
  }
}

TEST(UpdaterMinisign, TextLineRules) {
  auto key = TestKeyPair::generate();
  std::string pub = key.public_key_text();
  auto line2 = pub.substr(pub.find('\n') + 1);
  line2.pop_back();

  // CR before LF is dropped, lines after the second are ignored, final LF optional.
  EXPECT_TRUE(read_public_key_text("c\r\n" + line2 + "\r\n").ok());
  EXPECT_TRUE(read_public_key_text("c\n" + line2 + "\nanything\nmore").ok());
  EXPECT_TRUE(read_public_key_text("c\n" + line2).ok());
  EXPECT_EQ(read_public_key_text(line2).error(), kInvalid);
  EXPECT_EQ(read_public_key_text("c\n" + line2 + "A=").error(), kInvalid);
  EXPECT_EQ(read_public_key_text("c\n" + line2.substr(4)).error(), kInvalid);
  EXPECT_EQ(read_public_key_text("c\n " + line2).error(), kInvalid);

  std::vector<std::uint8_t> raw = {'E', 'x'};
  raw.resize(42, 7);
  EXPECT_EQ(read_public_key_text("c\n" + lumo::common::base64_encode(raw)).error(), kUnsupported);
  raw[0] = 'e';
  raw[1] = 'd';
  EXPECT_EQ(read_public_key_text("c\n" + lumo::common::base64_encode(raw)).error(), kUnsupported);

  auto data = bytes("x");
  std::string sig = key.signature_text(data, "tc");
  auto lines = [&] {
    std::vector<std::string> out;
    std::size_t start = 0, lf;
    while ((lf = sig.find('\n', start)) != std::string::npos) {
      out.push_back(sig.substr(start, lf - start));
      start = lf + 1;
    }
    return out;
  }();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(
      read_signature_text(lines[0] + "\r\n" + lines[1] + "\r\n" + lines[2] + "\r\n" + lines[3] + "\r\nextra\n").ok());
  EXPECT_EQ(read_signature_text(lines[0] + "\n" + lines[1] + "\n" + lines[2]).error(), kInvalid);
  EXPECT_EQ(read_signature_text(lines[0] + "\n" + lines[1] + "\ntrusted comment:tc\n" + lines[3]).error(), kInvalid);
  EXPECT_EQ(read_signature_text(lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n" + lines[3].substr(0, 40)).error(),
            kInvalid);
  std::vector<std::uint8_t> odd = {'E', 'S'};
  odd.resize(74, 1);
  EXPECT_EQ(read_signature_text(lines[0] + "\n" + lumo::common::base64_encode(odd) + "\n" + lines[2] + "\n" + lines[3])
                .error(),
            kUnsupported);
}

TEST(UpdaterMinisign, SingleLineFormFailures) {
  auto key = TestKeyPair::generate();
  auto data = bytes("x");
  const std::string sig = key.signature_base64(data, "tc");

  EXPECT_EQ(verify_bundle(data, "not base64!", sig).error(), "Invalid symbol 32, offset 3.");
  EXPECT_EQ(verify_bundle(data, key.public_key_base64(), sig.substr(1)).error().substr(0, 13), "Invalid input");

  // Decodes, but not to UTF-8: the text names the input and our signing tool.
  const std::string latin1 = to_base64("untrusted comment: caf\xe9\n");
  EXPECT_EQ(verify_bundle(data, key.public_key_base64(), latin1).error(),
            "The signature " + latin1 +
                " could not be decoded, please check if it is a valid base64 string. The "
                "signature must be the contents of the `.sig` file generated by the lumo-release "
                "bundler, as a string.");
  // The key is decoded first.
  EXPECT_TRUE(verify_bundle(data, latin1, "!").error().starts_with("The signature " + latin1));

  EXPECT_EQ(verify_bundle(data, to_base64("just one line"), sig).error(), kInvalid);
}

}  // namespace

namespace {

std::vector<std::uint8_t> random_bundle(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> out(size);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// Feeds `data` in pieces of `piece` bytes (the last one shorter).
template <class Sink>
void in_pieces(std::span<const std::uint8_t> data, std::size_t piece, Sink&& sink) {
  for (std::size_t at = 0; at < data.size(); at += piece) sink(data.subspan(at, std::min(piece, data.size() - at)));
}

}  // namespace

// The bundle digest must not depend on the library computing it nor on where
// the pieces were cut; libsodium's one-shot digest is the yardstick (it is
// what minisign itself uses).
TEST(UpdaterMinisign, Blake2bDigestIsTheSameHoweverTheBundleIsCut) {
  ASSERT_GE(sodium_init(), 0);
  for (std::size_t size : {0u, 1u, 127u, 128u, 129u, 1000003u}) {
    const auto data = random_bundle(size, static_cast<unsigned>(size));
    std::array<std::uint8_t, 64> expected{};
    crypto_generichash(expected.data(), expected.size(), data.data(), data.size(), nullptr, 0);
    for (std::size_t piece : {1u, 7u, 128u, 16384u, 1000003u}) {
      if (size > 2000 && piece < 128) continue;  // slow and says nothing new
      Blake2b512 hash;
      in_pieces(data, piece, [&](auto p) { hash.update(p); });
      EXPECT_EQ(hash.finish(), expected) << "size " << size << ", pieces of " << piece;
    }
  }
}

// The check fed piece by piece answers exactly as the whole check does, in
// both signature modes, whether the bundle is intact, changed in one byte
// anywhere (first, middle of a piece, across a cut, last) or was not fed
// whole.
TEST(UpdaterMinisign, PieceByPieceCheckAnswersAsTheWholeCheck) {
  auto key = TestKeyPair::generate();
  const auto bundle = random_bundle(100000, 3);
  struct Case {
    const char* name;
    std::ptrdiff_t flip;  // byte changed in what arrives; -1 none
    std::size_t piece;
    bool skip_a_piece;  // one piece stored but not fed to the check
  };
  const Case cases[] = {
      {"intact", -1, 4096, false},
      {"intact, one piece", -1, 100000, false},
      {"first byte", 0, 4096, false},
      {"mid-piece byte", 50001, 4096, false},
      {"byte at a cut", 4096 * 3, 4096, false},
      {"last byte", 99999, 4096, false},
      {"piece not fed, bundle intact", -1, 4096, true},
      {"piece not fed, bundle changed", 50001, 4096, true},
  };
  for (bool prehashed : {true, false}) {
    const auto sig = key.signature_base64(bundle, "c", prehashed);
    for (const auto& c : cases) {
      auto arrived = bundle;
      if (c.flip >= 0) arrived[static_cast<std::size_t>(c.flip)] ^= 0x01;
      BundleCheck check(key.public_key_base64(), sig);
      std::vector<std::uint8_t> stored;
      std::size_t n = 0;
      in_pieces(arrived, c.piece, [&](auto p) {
        stored.insert(stored.end(), p.begin(), p.end());
        if (!(c.skip_a_piece && n++ == 2)) check.add(p);
      });
      auto streamed = check.finish(stored);
      auto whole = verify_bundle(stored, key.public_key_base64(), sig);
      const std::string mode = prehashed ? "ED, " : "Ed, ";
      EXPECT_EQ(streamed.ok(), c.flip < 0) << mode << c.name;
      EXPECT_EQ(streamed.ok(), whole.ok()) << mode << c.name;
      if (!streamed.ok()) {
        EXPECT_EQ(streamed.error(), kFailed) << mode << c.name;
      }
    }
  }
}

// Broken key or signature text fails at the end with verify_bundle's texts,
// in its order (key first), whatever was fed before.
TEST(UpdaterMinisign, PieceByPieceCheckKeepsTheFailureTexts) {
  auto key = TestKeyPair::generate();
  auto other = TestKeyPair::generate();
  const auto data = bytes("bundle");
  const auto sig = key.signature_base64(data, "c");
  const std::pair<std::string, std::string> cases[] = {
      {"not base64!", sig},
      {"not base64!", "also not!"},
      {key.public_key_base64(), sig.substr(1)},
      {key.public_key_base64(), to_base64("one line")},
      {other.public_key_base64(), sig},
  };
  for (const auto& [pub, s] : cases) {
    BundleCheck check(pub, s);
    check.add(data);
    auto streamed = check.finish(data);
    auto whole = verify_bundle(data, pub, s);
    ASSERT_FALSE(whole.ok());
    ASSERT_FALSE(streamed.ok());
    EXPECT_EQ(streamed.error(), whole.error());
  }
}
