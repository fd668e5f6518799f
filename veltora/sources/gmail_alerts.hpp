#pragma once
// Job-alert mails into offers: the offer links of nine boards (and the tracking links of two
// boards that hide the offer's address), one block of the mail per offer, and the title,
// company, location, contract and salary read from that block's lines.
//
// The mailbox source keeps the name "gmail" whichever provider the mails come from.
#include "veltora/config.hpp"
#include "veltora/models.hpp"
#include "veltora/sources/mailbox.hpp"
#include "veltora/sources/sources.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltora::sources::alerts {

// One kind of offer link.
struct Board {
  std::string_view name;     // the offer's via is "gmail:" + name
  std::string_view source;   // the offer's source
  std::string_view pattern;  // searched anywhere in a link's address (case-sensitive)
  std::string_view canonical;  // the offer page with {0} (and {1}) for the captured ids
};

// In priority order: the first board whose pattern is found in a link wins.
extern const std::array<Board, 9> BOARDS;

// Links that hide the offer's address; tried only on a link no board recognises.
struct TrackedAlert {
  enum class Accept {
    hash_link,  // the next anchor's address is "#" exactly
    see_offer,  // the next anchor reads "voir l'offre" (any apostrophe, any case)
  };
  std::string_view name;
  std::string_view source;
  std::string_view host;        // the address holds host + after_host, and its parsed host
  std::string_view after_host;  // is this host or a subdomain of it (over http or https)
  Accept accept;
};
extern const std::array<TrackedAlert, 2> TRACKED_ALERTS;

inline constexpr std::size_t MAX_BLOCK_LINES = 10;
// Mails are outside input: only this much of a body is read, the markup only as deep as
// MAX_NESTING open elements and up to MAX_MAIL_NODES elements and texts (an alert mail holds
// a few thousand); what lies beyond gives no offer.
inline constexpr std::size_t MAX_MAIL_BYTES = 4u * 1024u * 1024u;
inline constexpr std::size_t MAX_NESTING = 256;
inline constexpr std::size_t MAX_MAIL_NODES = 100000;

// How much of a mail's markup is read: at most MAX_MAIL_BYTES, cut before the first tag that
// would go beyond MAX_NESTING or MAX_MAIL_NODES (estimated from above, as an HTML5 tree
// builder would build them).
std::size_t readable_prefix(std::string_view html);

struct BoardMatch {
  const Board* board = nullptr;
  std::vector<std::string> ids;  // one, or two for Welcome to the Jungle
};

// The board of a link's address (also found percent-encoded once or twice inside it).
std::optional<BoardMatch> match_board(std::string_view url);

// APEC's tracked links, https://<host under apec.fr>/r/?…&e=<base64url>&…, carry the offer
// only inside "e": parameters naming the site ("p1", an apec.fr host) and the offer ("p2").
// The offer's id (ASCII letters and digits, a digit among them), or none.
std::optional<std::string> apec_tracked_id(std::string_view url);

// Indeed's sponsored cards link to "<Indeed host>/pagead/clk…?…&ad=<token>&…" without any
// "jk": the token, or none.
std::optional<std::string> indeed_sponsored_ad(std::string_view url);

// The page a HelloWork click link opens, as the board's canonical offer page, when the link
// decodes (enrich::page_url) to an offer page on hellowork.com; none otherwise. The decoded
// text also names the recipient: only the page is kept.
std::optional<std::string> hellowork_page(std::string_view url);

// A mail's HTML parsed once: its elements, text and anchors. Anchor addresses can be changed.
class ParsedMail {
 public:
  struct Anchor {
    std::uint32_t node;  // the anchor element
    std::string href;
  };

  static ParsedMail parse(std::string_view html);

  // Anchors that have an href, in document order.
  std::vector<Anchor>& anchors() { return anchors_; }
  const std::vector<Anchor>& anchors() const { return anchors_; }

  // Lines of an element: the text of every text node on lines of its own, split at line
  // breaks and bullets, blanks squeezed, empty and noise lines dropped.
  std::vector<std::string> lines(std::uint32_t node) const;
  std::size_t line_count(std::uint32_t node) const;
  // The element's text nodes joined as they stand.
  std::string text(std::uint32_t node) const;

  // Parent of a node; none for the document.
  std::optional<std::uint32_t> parent(std::uint32_t node) const;
  bool is_body_or_document(std::uint32_t node) const;
  // True when `inner` is `outer` or lies inside it.
  bool contains(std::uint32_t outer, std::uint32_t inner) const;

 private:
  struct Node {
    std::uint32_t parent;      // the document is its own parent
    std::uint32_t end;         // one past the last node of its subtree (nodes in document order)
    std::uint32_t text_begin;  // its text nodes: [text_begin, text_end)
    std::uint32_t text_end;
    bool body_or_document;
  };
  std::vector<Node> nodes_;
  std::vector<std::string> texts_;           // raw text of every text node, in order
  std::vector<std::uint32_t> line_start_;    // first line of each text node (size texts+1)
  std::vector<std::string> lines_;           // every line of the mail, in order
  std::vector<Anchor> anchors_;
};

// Outlook Safe Links: an anchor whose address is a Safe Links wrapper gets the wrapped
// address (its "url" parameter) when it has one.
void unwrap_safelinks(ParsedMail& mail);

// The offers of one alert mail, in the order of the jobs. Never fails on broken markup.
std::vector<models::Offer> extract_offers(std::string_view html, const std::optional<models::DateTime>& received = {},
                                          const std::optional<std::string>& mail_id = {});

// The utm_campaign carried (base64-encoded) by a HelloWork click link; none otherwise.
std::optional<std::string> hellowork_campaign(std::string_view url);
// The campaign name when the offer comes from a HelloWork interim or broader selection that
// the user does not want ([preferences] contract does not mention interim work), else none.
// The campaign is read from `link`, the job's first link in its mail (by default the offer's
// url: a click link that opens an offer page is not stored).
std::optional<std::string> hellowork_extra(const models::Offer& offer, const config::Config& config);
std::optional<std::string> hellowork_extra(const models::Offer& offer, const config::Config& config,
                                           std::string_view link);

// The fetch run's "gmail" source: the offers of mailbox::alerts(config), read lazily: a mail
// is read only when the offers before it were taken, and ready() holds while the mail read
// has offers left. Mailbox failures surface from next() unchanged.
OfferStream fetch(const config::Config& config);
// The same over mails given by the caller.
OfferStream fetch(const config::Config& config, mailbox::MailStream mails);

// File name of a raw sample: the sender's address ("@" as "_at_", bytes outside
// [A-Za-z0-9._+-] as "_", no leading dot), "_", 12 hex digits of SHA-1(id), ".html".
std::string dump_name(std::string_view sender, std::string_view id);
// Writes the bodies of at most `limit` alert mails into `folder` (created when missing);
// the paths written, in order.
std::vector<std::filesystem::path> dump(const config::Config& config, const std::filesystem::path& folder,
                                        long long limit = 10);
std::vector<std::filesystem::path> dump(mailbox::MailStream mails, const std::filesystem::path& folder,
                                        long long limit = 10);

// The address part of a sender text ("Name <a@b>" gives "a@b").
std::string sender_address(std::string_view sender);

}  // namespace veltora::sources::alerts
