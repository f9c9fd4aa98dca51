#include "smtp/client.h"

namespace larkpost::smtp {
namespace {

class client final : public Client {
 public:
  client(Config* config, log::Logger* log) : config_(config), log_(log) {}

  base::Status SendMail(const Mail&, std::span<base::NamedReader* const>) override {
    return base::Status::Error("sending mail is not available yet");
  }
  void SetConfig(Config* config) override {
    config->hostport.clear();
    config->tlsClientConfig.reset();
    config_ = config;
  }
  void SetLogger(log::Logger* log) override { log_ = log; }

 private:
  Config* config_;
  log::Logger* log_;
};

}  // namespace

std::unique_ptr<Client> NewClient(Config* config, log::Logger* log) {
  return std::make_unique<client>(config, log);
}

}  // namespace larkpost::smtp
