// NewClient: the mail client with the real connections and message
// composition, the system's clock, random source and media types.
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "mime/message.h"
#include "smime/protected_message.h"
#include "smtp/client.h"
#include "smtp/client_internal.h"

namespace larkpost::smtp {

namespace {

// The message's content for `mail`. Blind-copy recipients stay out of the
// message: they are envelope only.
mime::MessageContent contentOf(const Mail& mail) {
  return mime::MessageContent{
      .from = mail.From,
      .to = mail.To,
      .copy = mail.Copy,
      .subject = mail.Subject,
      .body = mail.Body,
      .body_is_html = mail.BodyIsHTML,
      .message_id_left = mail.MessageIdentity,
  };
}

// What the client declares and writes for a message, `T` being a
// PreparedMessage or a ProtectedMessage.
template <typename T>
OutgoingMessage outgoing(T prepared) {
  auto message = std::make_shared<T>(std::move(prepared));
  return OutgoingMessage{
      .message_id = message->message_id(),
      .attachments = message->attachments(),
      .size = message->size(),
      .write = [message](base::Writer& sink, log::Logger* log_to) {
        return message->WriteTo(sink, log_to);
      },
  };
}

}  // namespace

std::unique_ptr<Client> NewClient(Config* config, log::Logger* log) {
  Dialers dialers{net::DialTCP, net::DialTLS,
                  [](const oauth2::TokenRequest& request, const oauth2::Limits& limits) {
                    return oauth2::RequestToken(request, limits);
                  }};
  // The sources live with the client, so the media type table is built once.
  auto sources = std::make_shared<const mime::MessageSources>(mime::SystemMessageSources());
  Composer composer = [sources](const Mail& mail, std::span<base::NamedReader* const> files)
      -> base::Result<OutgoingMessage> {
    base::Result<mime::PreparedMessage> prepared =
        mime::PrepareMessage(contentOf(mail), files, *sources);
    if (!prepared.ok()) return prepared.error();
    if (!mail.SMIME) return outgoing(std::move(prepared).value());
    base::Result<smime::ProtectedMessage> prot =
        smime::ProtectMessage(mail.SMIME, std::move(prepared).value(), *sources);
    if (!prot.ok()) return prot.error();
    return outgoing(std::move(prot).value());
  };
  Sizer sizer{
      .frame = [sources](const Mail& mail, bool with_files) {
        return mime::FrameSize(contentOf(mail), with_files, *sources);
      },
      .attachment = [sources](std::string_view name, uint64_t size) {
        return mime::AttachmentSize(name, size, sources->media_types());
      },
      .sent = [sources](const Mail& mail) -> SentSizeFunction {
        if (!mail.SMIME) return {};
        const uint64_t header_fields = mime::HeaderFieldsSize(contentOf(mail), *sources);
        return [protection = mail.SMIME, header_fields](uint64_t composed) {
          return smime::ProtectedSize(*protection, header_fields, composed);
        };
      },
  };
  return newClient(config, log, std::move(dialers), std::move(composer), std::move(sizer));
}

}  // namespace larkpost::smtp
