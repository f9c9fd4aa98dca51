// FakeClient: recording messages instead of sending them.
#include "testing/fake_client.h"

namespace larkpost::testing {
namespace {

class fakeConnection final : public smtp::Connection {
 public:
  // Holds a reference into its FakeClient, which must outlive it; all counters and records go to
  // the owner.
  explicit fakeConnection(FakeClient& owner) : owner_(owner) {}

  uint64_t SizeLimit() const override { return owner_.size_limit; }
  smtp::ConnectionInfo Describe() const override {
    smtp::ConnectionInfo info;
    info.size_limit = owner_.size_limit;
    return info;
  }
  base::Status Send(const smtp::Mail& m, std::span<base::NamedReader* const> readers) override;
  base::Status Close() override {
    ++owner_.quits;
    return base::Status::OK();
  }

 private:
  FakeClient& owner_;
};

base::Status fakeConnection::Send(const smtp::Mail& m,
                                  std::span<base::NamedReader* const> readers) {
  FakeClient& c = owner_;
  ++c.calls;
  // fail_from 2 with fail_until 3 makes the second and third messages fail; fail_until 0 leaves
  // the range open.
  const bool fails = c.calls >= c.fail_from && (c.fail_until == 0 || c.calls <= c.fail_until);
  c.mail = m;
  c.files.clear();
  // The message is recorded before any failure, so failed sends appear in `messages` too.
  c.messages.push_back({m, {}});
  if (fails && c.failure == FakeClient::Failure::kBeforeReading) {
    return base::Status::Error(c.fail_message, c.fail_kind);
  }
  // One reused buffer; each Read fills at most kChunkSize bytes of it.
  std::string chunk(FakeClient::kChunkSize, '\0');
  for (base::NamedReader* reader : readers) {
    FakeClient::SentFile& sent = c.files.emplace_back();
    sent.name = reader->Name();
    for (;;) {
      base::Result<size_t> n = reader->Read(chunk);
      // A read failure returns at once, so that message's recorded files stay empty while `files`
      // holds what was read so far.
      if (!n.ok()) return n.error();
      if (*n == 0) break;
      sent.data.append(chunk.data(), *n);
    }
  }
  c.messages.back().files = c.files;
  if (c.during_send) c.during_send();
  if (fails && c.failure == FakeClient::Failure::kAfterReading) {
    return base::Status::Error(c.fail_message, c.fail_kind);
  }
  return base::Status::OK();
}

}  // namespace

base::Result<std::unique_ptr<smtp::Connection>> FakeClient::Connect() {
  ++connects;
  // Runs, and the connect is counted, even when connect_failure then fails it.
  if (during_connect) during_connect();
  if (!connect_failure.ok()) return connect_failure;
  return std::unique_ptr<smtp::Connection>(std::make_unique<fakeConnection>(*this));
}

base::Status FakeClient::SendMail(const smtp::Mail& m,
                                  std::span<base::NamedReader* const> readers) {
  auto conn = Connect();
  if (!conn.ok()) return conn.error();
  base::Status st = (*conn)->Send(m, readers);
  // Close runs even after a failed Send, and the Send failure takes precedence over Close's.
  base::Status closed = (*conn)->Close();
  return st.ok() ? closed : st;
}

}  // namespace larkpost::testing
