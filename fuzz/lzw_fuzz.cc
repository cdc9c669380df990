// Fuzzes the LZW decoder with arbitrary bytes (it must stay in bounds, report a status and
// match the byte-at-a-time reference coder of the tests in status, output and position),
// and checks that compressing the same bytes gives the reference's bytes and decodes back.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "transport/lzw.h"
#include "transport/lzw_reference.h"
#include "transport/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    q2::TToolMemoryStream in, out;
    in.Write(data, size);
    in.Seek(0, q2::tSeekOrigin::soBeginning);
    const int status = q2::LzDecompress(in, out);
    if (status != q2::kLzOk && status != q2::kLzBadSource) std::abort();
    if (in.Position() > static_cast<int64_t>(size)) std::abort();
    q2::TToolMemoryStream refIn, refOut;
    refIn.Write(data, size);
    refIn.Seek(0, q2::tSeekOrigin::soBeginning);
    if (q2::test::ReferenceLzDecompress(refIn, refOut) != status) std::abort();
    if (refIn.Position() != in.Position() || refOut.Bytes() != out.Bytes()) std::abort();
  }
  {
    q2::TToolMemoryStream plain, coded, back;
    plain.Write(data, size);
    plain.Seek(0, q2::tSeekOrigin::soBeginning);
    if (q2::LzCompress(plain, coded) != q2::kLzOk) std::abort();
    q2::TToolMemoryStream refCoded;
    plain.Seek(0, q2::tSeekOrigin::soBeginning);
    if (q2::test::ReferenceLzCompress(plain, refCoded) != q2::kLzOk) std::abort();
    if (refCoded.Bytes() != coded.Bytes()) std::abort();
    coded.Seek(0, q2::tSeekOrigin::soBeginning);
    if (q2::LzDecompress(coded, back) != q2::kLzOk) std::abort();
    if (back.SizeBytes() != static_cast<int64_t>(size)) std::abort();
    if (size != 0 && std::memcmp(back.Memory(), data, size) != 0) std::abort();
    if (coded.Position() != coded.SizeBytes()) std::abort();
  }
  return 0;
}
