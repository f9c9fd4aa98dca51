#include "testing/fake_client.h"

namespace larkpost::testing {

base::Status FakeClient::SendMail(const smtp::Mail& m,
                                  std::span<base::NamedReader* const> readers) {
  ++calls;
  mail = m;
  files.clear();
  if (failure == Failure::kBeforeReading) return base::Status::Error(fail_message);
  std::string chunk(kChunkSize, '\0');
  for (base::NamedReader* reader : readers) {
    SentFile& sent = files.emplace_back();
    sent.name = reader->Name();
    for (;;) {
      base::Result<size_t> n = reader->Read(chunk);
      if (!n.ok()) return n.error();
      if (*n == 0) break;
      sent.data.append(chunk.data(), *n);
    }
  }
  if (during_send) during_send();
  if (failure == Failure::kAfterReading) return base::Status::Error(fail_message);
  return base::Status::OK();
}

}  // namespace larkpost::testing
