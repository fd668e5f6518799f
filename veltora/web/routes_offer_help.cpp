// Help on one offer: its cover letter and short message, the conversation about it, its
// employer's contact, and the offers the user adds by hand. Each route calls one operation,
// which may wait for the model for tens of seconds on this connection's thread.
//
// Every failure of these POST routes is answered 500 with a French text the interface shows
// as it is, input refusals included; an offer that does not exist, 404. A model failure is told by its cause, with the kind the
// refresh's problems use (kind_name) and the service's own text as `detail`; another failure
// of a known kind (no CV, no session, a fault of the disk) carries its kind too, so that the
// interface can word why an added offer was left unscored.
#include "veltora/chat.hpp"
#include "veltora/contacts.hpp"
#include "veltora/errors.hpp"
#include "veltora/letters.hpp"
#include "veltora/llm.hpp"
#include "veltora/manual.hpp"
#include "veltora/web/routes.hpp"

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace veltora::web {

namespace {

constexpr std::string_view LETTER_FAILED = "Échec de la génération de lettre";
constexpr std::string_view SHORT_FAILED = "Échec de la génération du message court";
constexpr std::string_view CHAT_FAILED = "Échec de la discussion";
constexpr std::string_view CONTACT_FAILED = "Échec de la recherche de contact";
constexpr std::string_view IMPORT_FAILED = "Échec de l'ajout d'offre";

// An id too long for the store's integers names no offer: the operations then answer with
// their own "not found" text, as for any other missing id.
constexpr long long NO_OFFER = -1;

long long offer_id(const Context& ctx) { return ctx.id().value_or(NO_OFFER); }

// The failure's answer: the model's failure in a sentence with the service's text beside
// it; any other with its own message, and its kind when known.
Response failure(const std::exception& e) {
  const Kind kind = faults::cause(e).kind;
  const bool model = dynamic_cast<const llm::ApiError*>(&e) || dynamic_cast<const LLMError*>(&e);
  if (const auto sentence = faults::model_sentence(kind); model && sentence)
    return json_response({{"error", std::string(*sentence)}, {"kind", std::string(kind_name(kind))}, {"detail", e.what()}},
                 500);
  if (kind == Kind::other) return error_response(500, faults::message(e));
  return json_response({{"error", faults::message(e)}, {"kind", std::string(kind_name(kind))}}, 500);
}

// An offer that does not exist is answered 404; any other failure of the route is logged
// with its line and answered 500 as failure() words it.
void fails_as(Context& ctx, std::string_view line) {
  ctx.on_failure({{Failure::not_found, 404}, {Failure::any, 500, std::string(line), failure}});
}

// The body's field when the body is an object holding it; else none.
const Json* field(const Json& body, std::string_view key) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  return it == body.end() ? nullptr : &*it;
}

std::optional<std::string> text_field(const Json& body, std::string_view key) {
  const Json* value = field(body, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// A value that counts as set: true, a non-zero number, a non-empty text, list or object.
bool truthy(const Json* value) {
  if (!value) return false;
  switch (value->type()) {
    case Json::value_t::boolean:
      return value->get<bool>();
    case Json::value_t::number_integer:
      return value->get<long long>() != 0;
    case Json::value_t::number_unsigned:
      return value->get<unsigned long long>() != 0;
    case Json::value_t::number_float:
      return value->get<double>() != 0;
    case Json::value_t::string:
      // The JSON library counts every text as one value: empty() is false even for "".
      return !value->get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !value->empty();
    default:
      return false;
  }
}

Response post_letter(Context& ctx) {
  fails_as(ctx, LETTER_FAILED);
  const Json body = ctx.json_body();
  letters::LetterOptions options;
  if (const Json* spontaneous = field(body, "spontaneous"); spontaneous && spontaneous->is_boolean())
    options.spontaneous = spontaneous->get<bool>();
  return json_response(letters::generate(ctx.config(), offer_id(ctx), options));
}

Response post_short(Context& ctx) {
  fails_as(ctx, SHORT_FAILED);
  return json_response(letters::generate_short(ctx.config(), offer_id(ctx)));
}

Response get_chat(Context& ctx) {
  Json messages = Json::array();
  if (const auto id = ctx.id()) {
    for (const chat::Message& m : chat::history(ctx.config(), *id))
      messages.push_back({{"role", m.role}, {"content", m.content}, {"created_at", m.created_at}});
  }
  return json_response({{"messages", std::move(messages)}});
}

Response post_chat(Context& ctx) {
  fails_as(ctx, CHAT_FAILED);
  const Json body = ctx.json_body();
  const std::string message = text_field(body, "message").value_or("");
  const chat::Reply answer = chat::reply(ctx.config(), offer_id(ctx), message);
  return json_response({{"reply", answer.reply}, {"cost_usd", answer.cost_usd}});
}

Response post_chat_clear(Context& ctx) {
  fails_as(ctx, CHAT_FAILED);
  if (const auto id = ctx.id()) chat::clear(ctx.config(), *id);
  return json_response({{"ok", true}});
}

Response post_contact(Context& ctx) {
  fails_as(ctx, CONTACT_FAILED);
  const Json body = ctx.json_body();
  const bool force = truthy(field(body, "force"));
  const contacts::LookupResult found = contacts::lookup(ctx.config(), offer_id(ctx), nullptr, force);
  return json_response({{"company", found.company}, {"cost_usd", found.cost_usd}});
}

Response post_import(Context& ctx) {
  fails_as(ctx, IMPORT_FAILED);
  const Json body = ctx.json_body();
  const manual::Added added = manual::add(ctx.config(), text_field(body, "url"), text_field(body, "text"));
  return json_response({{"id", added.id}, {"cost_usd", added.cost_usd}});
}

}  // namespace

void register_offer_help_routes(Router& router) {
  router.post("/api/offers/import", post_import);
  router.post("/api/offers/<id>/letter", post_letter);
  router.post("/api/offers/<id>/short", post_short);
  router.get("/api/offers/<id>/chat", get_chat);
  router.post("/api/offers/<id>/chat", post_chat);
  router.post("/api/offers/<id>/chat/clear", post_chat_clear);
  router.post("/api/offers/<id>/contact", post_contact);
}

}  // namespace veltora::web
