// The pure parts of the token request: the form, the secrets' wire forms,
// and reading the endpoint's reply.

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/quoted.h"
#include "base/redact.h"
#include "oauth2/token_request.h"

namespace larkpost::oauth2 {
namespace {

using Kind = base::Status::Kind;
using nlohmann::json;

// RFC 3986 section 2.3: the unreserved characters go as they are.
bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string percentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string encodeBase64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// RFC 6749 appendix A.12 and A.17: both tokens are 1*VSCHAR (%x20-7E). A
// byte outside that range would break the SASL string the token goes into
// (fields end at ^A) or the refresh token file (one line).
bool isVisibleAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [&lower](char x, char y) { return lower(x) == lower(y); });
}

// The string member `name` of `object`; nullopt when absent or not a string.
std::optional<std::string> stringMember(const json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

class ReplyReader {
 public:
  ReplyReader(std::string_view host, std::span<const std::string> secrets)
      : host_(host), secrets_(secrets.begin(), secrets.end()) {}

  base::Result<TokenReply> Read(long http_status, std::string_view body) {
    const json reply = json::parse(body, nullptr, /*allow_exceptions=*/false);
    // The reply's own tokens are secrets too, whatever else it says.
    if (reply.is_object()) {
      for (const char* name : {"access_token", "refresh_token"}) {
        if (auto token = stringMember(reply, name); token && !token->empty()) {
          secrets_.push_back(std::move(*token));
        }
      }
    }
    if (http_status < 200 || http_status > 299) return refusal(http_status, reply);
    if (reply.is_discarded()) return failure("the reply is not JSON");
    if (!reply.is_object()) return failure("the reply is not a JSON object");
    return granted(reply);
  }

 private:
  base::Status failure(std::string_view cause, Kind kind = Kind::kOther) const {
    return base::Status::Error(
        fmt::format("OAuth 2.0 token request to {} failed: {}", base::quoted(host_), cause), kind);
  }

  // A failure whose cause holds text from the endpoint. The whole cause is
  // searched once more: a secret may also span a piece from the endpoint and
  // the fixed words around it, or be made by a cut that joined its two sides.
  base::Status failureWithOutsideText(std::string cause, Kind kind = Kind::kOther) const {
    return failure(redactFully(std::move(cause)), kind);
  }

  // `text` with no secret left in it: cut until a pass finds none; nullopt
  // when a few passes do not get there.
  std::optional<std::string> cutSecrets(std::string text) const {
    for (int pass = 0; pass < 4; ++pass) {
      std::string cut = base::redactSecrets(text, secrets_);
      if (cut == text) return text;
      text = std::move(cut);
    }
    return std::nullopt;
  }

  std::string redactFully(std::string text) const {
    return cutSecrets(std::move(text)).value_or(std::string(base::kRedacted));
  }

  // Text from the endpoint, fit for an error text: secrets cut out before
  // escaping (a secret split over lines is still found), on one line.
  std::string outside(std::string_view text) const {
    return base::EscapeControls(redactFully(std::string(text)));
  }

  // RFC 6749 section 5.2: a refusal's body is a JSON object with `error`
  // and maybe `error_description`.
  base::Status refusal(long http_status, const json& reply) const {
    std::string cause = fmt::format("HTTP {}", http_status);
    if (reply.is_object()) {
      for (const char* name : {"error", "error_description"}) {
        if (auto text = stringMember(reply, name); text && !text->empty()) {
          cause += ": " + outside(*text);
        }
      }
    }
    // RFC 6585 section 4 (429) and the 5xx class: the endpoint may answer
    // later; every other refusal needs a person.
    const bool transient = http_status == 429 || (http_status >= 500 && http_status <= 599);
    return failureWithOutsideText(cause, transient ? Kind::kTransient : Kind::kOther);
  }

  base::Result<TokenReply> granted(const json& reply) const {
    TokenReply granted;
    auto access = stringMember(reply, "access_token");
    if (!access || access->empty()) return failure("the reply has no access_token");
    if (!isVisibleAscii(*access)) {
      return failure("the reply's access_token holds characters other than printable ASCII");
    }
    granted.access_token = std::move(*access);
    // RFC 6749 section 7.1: token types other than Bearer need a client that
    // signs each use, which a SASL login cannot.
    if (const auto it = reply.find("token_type"); it != reply.end()) {
      if (!it->is_string()) return failure("the reply's token_type is not a string");
      const std::string& type = it->get_ref<const std::string&>();
      if (!equalsIgnoringCase(type, "Bearer")) {
        return failureWithOutsideText(fmt::format("the reply's token_type is {}, not Bearer",
                                                  base::quoted(redactFully(type))));
      }
    }
    if (auto refresh = stringMember(reply, "refresh_token"); refresh && !refresh->empty()) {
      if (!isVisibleAscii(*refresh)) {
        return failure("the reply's refresh_token holds characters other than printable ASCII");
      }
      granted.refresh_token = std::move(*refresh);
    }
    return granted;
  }

  std::string_view host_;
  std::vector<std::string> secrets_;
};

void appendField(std::string& form, std::string_view name, std::string_view value) {
  if (!form.empty()) form += '&';
  form += name;
  form += '=';
  form += percentEncode(value);
}

}  // namespace

std::string FormBody(const TokenRequest& request) {
  std::string form;
  // RFC 6749 section 6 (refresh_token) and 4.4.2 (client_credentials); the
  // client authenticates with its secret in the body (section 2.3.1).
  if (!request.refresh_token.empty()) {
    appendField(form, "grant_type", "refresh_token");
    appendField(form, "refresh_token", request.refresh_token);
  } else {
    appendField(form, "grant_type", "client_credentials");
  }
  appendField(form, "client_id", request.client_id);
  if (!request.client_secret.empty()) appendField(form, "client_secret", request.client_secret);
  if (!request.scope.empty()) appendField(form, "scope", request.scope);
  return form;
}

base::Result<TokenReply> ParseTokenReply(long http_status, std::string_view body,
                                         std::string_view host,
                                         std::span<const std::string> secrets) {
  try {
    return ReplyReader(host, secrets).Read(http_status, body);
  } catch (const json::exception&) {
    // Not reached: the parse reports errors as a discarded value and every
    // member is checked for its type before it is read.
    return base::Status::Error(fmt::format("OAuth 2.0 token request to {} failed: {}",
                                           base::quoted(host), "the reply could not be read"));
  }
}

std::vector<std::string> SecretForms(const TokenRequest& request) {
  std::vector<std::string> forms;
  auto add = [&forms](std::string form) {
    if (!form.empty() && std::find(forms.begin(), forms.end(), form) == forms.end()) {
      forms.push_back(std::move(form));
    }
  };
  for (const std::string* secret : {&request.client_secret, &request.refresh_token}) {
    if (secret->empty()) continue;
    add(*secret);
    add(percentEncode(*secret));
  }
  if (!request.client_secret.empty()) {
    // RFC 6749 section 2.3.1: HTTP Basic with both parts form-encoded; some
    // endpoints' echoes show them unencoded.
    add(encodeBase64(request.client_id + ":" + request.client_secret));
    add(encodeBase64(percentEncode(request.client_id) + ":" +
                     percentEncode(request.client_secret)));
  }
  return forms;
}

}  // namespace larkpost::oauth2
