// Reads a written application package and measures the least work that any writer of its blobs must
// do: compress each blob's contents once with zstd at level 3 and take their SHA-256, one thread.
// The package's own blob data are expanded first (outside the timing), and each blob's stored size
// and digest are checked against what was read, so that the figure is over the true contents.
//
// usage: blob_cost_bench PACKAGE [ROUNDS]   (default 3 rounds; the fastest is the bare cost)

#include <openssl/evp.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <capnp/serialize.h>
#include <fmt/format.h>

#include "application.capnp.h"

namespace {

using Digest = std::array<unsigned char, 32>;

// Prints on stderr with the program's prefix and ends the run with status 1; because it is
// noreturn, a failed check can end in it without a following return.
[[noreturn]] void die(const std::string& text) {
  fmt::print(stderr, "blob_cost_bench: {}\n", text);
  std::exit(1);
}

// Opening at the end makes tellg the file size, and the result is a whole-word buffer for the
// flat-array message reader.
std::vector<capnp::word> read_words(const char* path) {
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  if (!file) die(fmt::format("cannot open {}", path));
  const auto size = static_cast<std::size_t>(file.tellg());
  if (size % sizeof(capnp::word) != 0) die(fmt::format("{} is not a whole number of words", path));
  std::vector<capnp::word> words(size / sizeof(capnp::word));
  // Rewinds from the end position that ios::ate left before reading the whole file.
  file.seekg(0);
  if (!file.read(reinterpret_cast<char*>(words.data()), static_cast<std::streamsize>(size)))
    die(fmt::format("cannot read {}", path));
  return words;
}

struct Blob {
  std::vector<unsigned char> contents;
  Digest stored_digest{};
};

// The reader points into `words`, but each digest and each blob's contents are copied out, so the
// returned blobs outlive the buffer; main passes a temporary.
std::vector<Blob> read_blobs(const std::vector<capnp::word>& words) {
  capnp::ReaderOptions options;
  // Lifts the reader's traversal limit so that a large package is read in full instead of being
  // refused.
  options.traversalLimitInWords = std::numeric_limits<uint64_t>::max();
  capnp::FlatArrayMessageReader message(kj::arrayPtr(words.data(), words.size()), options);
  const auto application = message.getRoot<ipu_schema::app::Application>();
  std::vector<Blob> blobs;
  blobs.reserve(application.getBlobs().size());
  for (const auto blob : application.getBlobs()) {
    const auto data = blob.getData();
    const auto sha256 = blob.getSha256();
    if (sha256.size() != 32) die(fmt::format("blob {} has a {}-byte digest", blobs.size(), sha256.size()));
    // After this emplace, error messages use blobs.size() - 1 as the current blob's index; the
    // digest check above runs before it and uses blobs.size().
    Blob& out = blobs.emplace_back();
    std::memcpy(out.stored_digest.data(), sha256.begin(), 32);
    out.contents.resize(blob.getUncompressedSize());
    // A raw blob must hold exactly the stated uncompressed size; any other codec is taken as a
    // zstd frame.
    if (blob.getCodec() == ipu_schema::app::BlobCodec::RAW) {
      if (data.size() != out.contents.size()) die(fmt::format("raw blob {} has the wrong size", blobs.size() - 1));
      std::copy(data.begin(), data.end(), out.contents.begin());
    } else {
      const std::size_t expanded =
          ZSTD_decompress(out.contents.data(), out.contents.size(), data.begin(), data.size());
      // Fails both on a zstd error code and on an expansion shorter than the stated size.
      if (ZSTD_isError(expanded) || expanded != out.contents.size())
        die(fmt::format("blob {} does not expand to its stated size", blobs.size() - 1));
    }
  }
  return blobs;
}

struct Round {
  double seconds = 0;
  std::size_t compressed_bytes = 0;
};

// One pass over every blob: one zstd level-3 frame (a reused context, parameters otherwise at the
// library's defaults) and one SHA-256 each.
Round measure(const std::vector<Blob>& blobs, std::vector<Digest>& digests, std::vector<unsigned char>& frame) {
  // Context and hash setup happen before the clock starts and their release after it stops, so
  // each round times only compression and hashing.
  ZSTD_CCtx* context = ZSTD_createCCtx();
  EVP_MD_CTX* hash = EVP_MD_CTX_new();
  if (context == nullptr || hash == nullptr) die("out of memory");
  if (ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 3))) die("zstd refused level 3");
  Round round;
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    const std::vector<unsigned char>& contents = blobs[i].contents;
    // main sizes `frame` to the zstd bound of the largest blob, so it has room for any blob; the
    // frames are discarded and only their sizes are summed.
    const std::size_t written =
        ZSTD_compress2(context, frame.data(), frame.size(), contents.data(), contents.size());
    if (ZSTD_isError(written)) die(fmt::format("zstd failed on blob {}", i));
    round.compressed_bytes += written;
    unsigned int length = 0;
    // Each blob restarts the reused hash context with Init_ex; digests[i] is overwritten by every
    // round with the same value.
    if (EVP_DigestInit_ex(hash, EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(hash, contents.data(), contents.size()) != 1 ||
        EVP_DigestFinal_ex(hash, digests[i].data(), &length) != 1 || length != 32)
      die(fmt::format("SHA-256 failed on blob {}", i));
  }
  round.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EVP_MD_CTX_free(hash);
  ZSTD_freeCCtx(context);
  return round;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) die("usage: blob_cost_bench PACKAGE [ROUNDS]");
  int rounds = 3;
  if (argc == 3) {
    // atoi gives 0 for text that is not a number, so that text is refused along with zero and
    // negative counts.
    rounds = std::atoi(argv[2]);
    if (rounds < 1) die("ROUNDS must be a positive number");
  }
  const std::vector<Blob> blobs = read_blobs(read_words(argv[1]));

  std::size_t total = 0;
  std::size_t largest = 0;
  for (const Blob& blob : blobs) {
    total += blob.contents.size();
    largest = std::max(largest, blob.contents.size());
  }
  std::vector<unsigned char> frame(ZSTD_compressBound(largest));
  std::vector<Digest> digests(blobs.size());

  Round best;
  for (int r = 0; r < rounds; ++r) {
    const Round round = measure(blobs, digests, frame);
    // The first round is always kept; a later round replaces it only when it is strictly faster.
    if (r == 0 || round.seconds < best.seconds) best = round;
  }
  // Digests are compared only after all rounds, outside the timing, so a mismatch ends the run
  // before any figure is printed.
  for (std::size_t i = 0; i < blobs.size(); ++i)
    if (digests[i] != blobs[i].stored_digest) die(fmt::format("blob {} does not match its stored SHA-256", i));

  fmt::print("blob_cost_bench: blobs={} content_bytes={} zstd3_bytes={} zstd3+sha256 wall={:.3f} s (fastest of {})\n",
             blobs.size(), total, best.compressed_bytes, best.seconds, rounds);
  // A second line that carries the fastest round's time alone.
  fmt::print("bare_seconds={:.6f}\n", best.seconds);
  return 0;
}
