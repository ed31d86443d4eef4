/*
 * Checks the numbers that decide how much of a conversation reaches the model: token estimates of
 * requests, session limits, the image budget and the size limit on tool images. The estimate tests
 * compare exact totals for small requests, so a change in how a request is written as JSON shows
 * up here just as a changed price does. The image tests bound histories in place and look at which
 * items became notes. Two of them hold ImageIndex against the plain walk, one for the same result
 * and one for the little work it may do.
 */
#include "dovek-core/session/budget/context_budget.h"

#include <gtest/gtest.h>

#include <random>

#include "dovek-core/session/budget/image_retention.h"
#include "dovek-core/session/session_testing.h"
#include "dovek-core/session/tools/tool_loop/image_policy.h"
#include "formats/base64.h"
#include "formats/digest.h"
#include "testing/temp_home.h"

namespace dovek_core::session {
namespace {

namespace msg = mirel_core::completion::message;
namespace wire = dovek_core::gateway::wire;

// Puts the parts into one user message and nothing else, so what an estimate adds to the price of
// the media is the fixed text around them, 14 tokens in the Media cases.
ChatRequest with_parts(std::vector<wire::ContentPart> parts) {
  ChatRequest r;
  r.messages.push_back(wire::ChatMessage{"user", std::move(parts), std::nullopt, std::nullopt});
  return r;
}

// A two-page PDF whose page tree poppler reads.
std::string two_page_pdf() {
  // An object's number is its position here plus one, and the references inside the strings rely
  // on that: 1 is the catalog, 2 the page tree, 3 and 4 the pages. Reordering the strings breaks
  // the references.
  std::string objs[] = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] >>",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < 4; ++i) {
    // Taken before the object is appended, so it points at the object's first byte. The first
    // offset is 9, the length of the header line.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
  }
  size_t xref = pdf.size();
  // Five entries: the free entry 0 written here and one for each of the four objects. This count,
  // the loop above and /Size in the trailer must change together.
  pdf += "xref\n0 5\n0000000000 65535 f \n";
  for (size_t o : offsets) {
    char line[32];
    // A cross-reference entry is exactly 20 bytes: ten digits, a space, five digits, a space, the
    // letter n, a space and the newline. The buffer of 32 holds that and the terminator.
    snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    pdf += line;
  }
  pdf += "trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

TEST(EstimateRequest, TextAndTools) {
  ChatRequest empty;
  // The division rounds up, so 2 stands for 4 to 6 bytes of JSON.
  EXPECT_EQ(context_budget::estimate_request(empty), 2u);
  ChatRequest hello;
  hello.messages.push_back(wire::ChatMessage{"user", std::string("hello"), std::nullopt, std::nullopt});
  // 15 stands for 43 to 45 bytes, of which hello is only five.
  EXPECT_EQ(context_budget::estimate_request(hello), 15u);
}

// A session's budget measures its tools once while they stay the same, and anew on any change
// of their text, a zero's sign included.
TEST(EstimateRequest, BudgetMeasuresChangedToolsAnew) {
  // The schema is parsed here, so the minus signs below count only if both the parsing and the
  // writing of JSON keep the sign of a zero. The text must be valid JSON, since the result is used
  // unchecked.
  auto tool = [](std::string description, std::string schema) {
    return wire::ToolDefinition{"read_file", std::move(description), *dovek_formats::json::parse(schema)};
  };
  // Three bytes apart, so that the estimate (a third of the bytes) tells them apart.
  const std::string kZeros = R"({"default":0.0,"maximum":0.0,"minimum":0.0})";
  const std::string kNegativeZeros = R"({"default":-0.0,"maximum":-0.0,"minimum":-0.0})";
  struct Step {
    std::string name;
    std::optional<std::vector<wire::ToolDefinition>> tools;
  };
  // Each step but the second changes the estimate, so that a stale measure would show.
  const std::vector<Step> steps = {
      {"first", std::vector{tool("Read a file", kZeros)}},
      {"same again", std::vector{tool("Read a file", kZeros)}},
      {"longer description", std::vector{tool("Read a text file", kZeros)}},
      {"negative zeros", std::vector{tool("Read a text file", kNegativeZeros)}},
      {"no tool list", std::nullopt},
      {"another tool", std::vector{tool("Read a text file", kNegativeZeros), tool("Grep", "{}")}},
      {"an empty list", std::vector<wire::ToolDefinition>{}},
  };
  // One budget lives through all steps, so each step meets the tools text remembered from the step
  // before. A new budget for each step would never have anything stale to use.
  context_budget::ContextBudget budget;
  ChatRequest request;
  request.messages.push_back(wire::ChatMessage{"user", std::string("hello"), std::nullopt, std::nullopt});
  std::optional<uint64_t> previous;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    request.tools = step.tools;
    // The free function has no budget to remember anything in, which makes it the reference for
    // budget.raw().
    const auto expected = context_budget::estimate_request(request);
    ASSERT_TRUE(expected);
    if (previous && step.name != "same again") {
      EXPECT_NE(*expected, *previous);
    }
    const auto measured = budget.raw(request);
    ASSERT_TRUE(measured);
    EXPECT_EQ(*measured, *expected);
    previous = *expected;
  }
}

TEST(EstimateRequest, Media) {
  wire::ContentPart image{wire::ImagePart{"data:image/png;base64,AAAA", std::nullopt}};
  auto three = context_budget::estimate_request(with_parts({image, image, image}));
  // Three images at 16,384 tokens make 49,152, and the 42 bytes of text counted beside them make
  // 14.
  EXPECT_EQ(*three, 49'152u + (32 + 4 + 4 + 2) / 3);

  std::string pdf = "data:application/pdf;base64," + dovek_formats::base64::encode(two_page_pdf());
  auto pages = context_budget::estimate_request(with_parts({wire::ContentPart{wire::FilePart{"a.pdf", pdf}}}));
  ASSERT_TRUE(pages) << pages.error().to_string();
  // Two pages at 4,096 tokens make 8,192. The length of the PDF data does not enter the total.
  EXPECT_EQ(*pages, 8192u + 14);

  std::string text = "data:text/plain;base64," + dovek_formats::base64::encode(std::string(3001, 'x'));
  // A text file is charged by its decoded bytes: 3,001 / 3 rounded up is 1,001. Its base64 form
  // has 4,004 characters and would have given 1,335.
  EXPECT_EQ(*context_budget::estimate_request(with_parts({wire::ContentPart{wire::FilePart{"a.txt", text}}})),
            1001u + 14);

  // Three ways a document fails: no inline data URL, a payload that is not base64, and bytes that
  // decode but hold no PDF page. The last has an error kind of its own.
  auto no_comma = context_budget::estimate_request(
      with_parts({wire::ContentPart{wire::FilePart{"a", "https://example.com/a.pdf"}}}));
  EXPECT_EQ(no_comma.error().to_string(),
            DovekError(DovekError::InputPreparation{"Document must be an inline data URL"}).to_string());
  auto bad = context_budget::estimate_request(with_parts({wire::ContentPart{wire::FilePart{"a", "data:x;base64,!!"}}}));
  EXPECT_TRUE(bad.error().is<DovekError::InputPreparation>());
  auto zero = context_budget::estimate_request(with_parts({wire::ContentPart{
      wire::FilePart{"a", "data:application/pdf;base64," + dovek_formats::base64::encode("junk")}}}));
  EXPECT_TRUE(zero.error().is<DovekError::DocumentContextUnavailable>());
}

TEST(EstimateRequest, CalibrationOnlyRaises) {
  ChatRequest r;
  // With the 38 to 40 bytes of JSON around the text, 14,960 letters come to at most 15,000 bytes,
  // which gives a round 5,000.
  r.messages.push_back(wire::ChatMessage{"user", std::string(14'960, 'x'), std::nullopt, std::nullopt});
  uint64_t raw = *context_budget::estimate_request(r);
  ASSERT_EQ(raw, 5000u);
  // The observed count comes first: 1,200 seen where 1,000 were estimated turns 5,000 into 5,000 *
  // 1,200 / 1,000 = 6,000.
  context_budget::ContextBudget b{std::pair<uint64_t, uint64_t>{1200, 1000}};
  EXPECT_EQ(b.estimate(r), 6000u);
  // This ratio would give about 4,167, but a calibration below one is not applied, so the raw
  // 5,000 stands.
  b.calibration = std::pair<uint64_t, uint64_t>{1000, 1200};
  EXPECT_EQ(b.estimate(r), 5000u);
}

class LimitsTest : public test_support::SessionTest {};

TEST_F(LimitsTest, RequestLimitsAndThreshold) {
  ChatSession s = plain_session();
  ChatRequest r;
  // Before a capacity is set, asking for the limits is an error, while asking for the threshold
  // simply gives none.
  EXPECT_EQ(s.request_limits(r).error().to_string(),
            DovekError(DovekError::Config{"Model context capacity has not been resolved"}).to_string());
  EXPECT_FALSE(s.auto_compact_threshold());

  s.capacity = ModelCapacity{200'000, 64'000};
  // The call also changes its argument: it writes the output limit into r.max_tokens. Beside those
  // 64,000 tokens 136,000 remain, and the threshold has to lie below that.
  auto limits = s.request_limits(r);
  ASSERT_TRUE(limits);
  EXPECT_EQ(limits->threshold, 126'000u);
  EXPECT_EQ(limits->safe_input_tokens, 126'000u);
  EXPECT_EQ(r.max_tokens, 64'000u);
  EXPECT_EQ(s.auto_compact_threshold(), 126'000u);

  s.capacity = ModelCapacity{128'000, 16'000};
  EXPECT_EQ(s.auto_compact_threshold(), 102'400u);
  // Only 5 tokens remain beside the output. The threshold is then absent and the limits fail,
  // rather than giving a tiny or wrapped number.
  s.capacity = ModelCapacity{100, 95};
  EXPECT_FALSE(s.auto_compact_threshold());
  ChatRequest small;
  EXPECT_TRUE(s.request_limits(small).error().is<DovekError::InvalidContextCapacity>());
  // A usable capacity is set again, so that the switch alone accounts for the missing threshold.
  // Recording a request's budget must not bring one back either.
  s.capacity = ModelCapacity{200'000, 64'000};
  s.auto_compact_enabled = false;
  EXPECT_FALSE(s.auto_compact_threshold());
  s.record_request_budget(1, 2, 3);
  EXPECT_FALSE(s.usage.auto_compact_threshold);
}

msg::Image png(std::string bytes) {
  return msg::Image{dovek_formats::base64::encode(bytes), msg::DataFormat::Base64, msg::ImageMediaType::PNG,
                    std::nullopt};
}

TEST(ImageRetention, BoundHistoryKeepsTheNewest32) {
  msg::UserMessage u;
  // The walk begins at the newest image, img32, and has used its 32 places by img1, so img0 alone
  // is left over. Its note names the hash of the decoded bytes, not of the base64 text.
  for (int i = 0; i < 33; ++i) u.content.push_back(png("img" + std::to_string(i)));
  std::vector<Message> history{Message{u}};
  image_retention::bound_history(history);
  const auto& c = history[0].user()->content;
  EXPECT_EQ(std::get<msg::Text>(c[0]).text, image_retention::pixel_note(image_retention::local_snapshot_sentence(
                                                dovek_formats::sha256_hex("img0") + ".png")));
  for (size_t i = 1; i < c.size(); ++i) EXPECT_TRUE(std::holds_alternative<msg::Image>(c[i]));
}

TEST(ImageRetention, OversizedImageReplacesItselfAndOlderOnes) {
  msg::UserMessage older{{png("small")}};
  msg::Image heic{"@@@@", msg::DataFormat::Base64, msg::ImageMediaType::HEIC, std::nullopt};
  msg::UserMessage big{{heic}};
  // Four characters of base64 stand for three bytes; make the newest image larger than the budget.
  std::get<msg::Image>(big.content[0]).data = std::string(70'000'000, 'A');
  // 70,000,000 characters decode to 52,500,000 bytes, 71,200 more than the budget of 52,428,800.
  std::vector<Message> history{Message{older}, Message{big}};
  image_retention::bound_history(history);
  // HEIC has no snapshot extension, so the note can name no file.
  EXPECT_EQ(std::get<msg::Text>(history[1].user()->content[0]).text,
            image_retention::pixel_note("Original snapshot unavailable."));
  // The small image would fit by itself, but nothing older than a dropped image keeps its pixels.
  EXPECT_TRUE(std::holds_alternative<msg::Text>(history[0].user()->content[0]));
  EXPECT_EQ(image_retention::base64_decoded_size("AAA="), 2u);
}

// Random histories bounded by the index after each commit must equal the whole walk's result,
// whatever rewrote the history in between.
TEST(ImageRetention, IndexBoundsLikeTheWholeWalk) {
  for (unsigned seed = 1; seed <= 6; ++seed) {
    // A fixed seed makes a failing history come out the same on the next run.
    std::mt19937 rng(seed);
    auto pick = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
    // Goes into the generated texts so that they differ; the index can then tell by its
    // fingerprint that another message stands at a remembered place.
    unsigned serial = 0;
    auto image = [&]() -> msg::Image {
      switch (pick(12)) {
        case 0:
          // An image given by URL is never kept, and it ends the budget for all older images.
          return msg::Image{"https://example.test/a.png", msg::DataFormat::Url, std::nullopt, std::nullopt};
        case 1:
          // The budget sizes a payload by its length alone, so this one can be kept although it
          // does not decode. Once dropped, its note names no file.
          return msg::Image{"!!", msg::DataFormat::Base64, msg::ImageMediaType::PNG, std::nullopt};
        case 2:
          // Each of these counts as 18,000,000 bytes: two fit, and a third, at 54,000,000, passes
          // the byte budget. With other seeds the case falls through to a small image.
          if (seed == 1)
            return msg::Image{std::string(24'000'000, 'A'), msg::DataFormat::Base64, msg::ImageMediaType::PNG,
                              std::nullopt};
          [[fallthrough]];
        default:
          return png("pixels" + std::to_string(serial++));
      }
    };
    auto message = [&]() -> Message {
      std::string text = "message " + std::to_string(serial++);
      switch (pick(4)) {
        case 0:
          return Message::assistant_text(text);
        case 1: {
          msg::ToolResult result{"call" + std::to_string(serial), std::nullopt, {msg::Text{text}}};
          for (unsigned n = pick(3); n > 0; --n) result.content.emplace_back(image());
          return Message{msg::UserMessage{{std::move(result)}}};
        }
        default: {
          msg::UserMessage u{{msg::Text{text}}};
          for (unsigned n = pick(4) == 0 ? pick(5) : 0; n > 0; --n) u.content.emplace_back(image());
          return Message{std::move(u)};
        }
      }
    };
    std::vector<Message> whole;
    std::vector<Message> indexed;
    image_retention::ImageIndex index;
    for (int step = 0; step < 400; ++step) {
      unsigned op = pick(40);
      if (op == 0 && !whole.empty()) {  // truncation by the session, which forgets
        size_t keep = pick(static_cast<unsigned>(whole.size()));
        whole.resize(keep);
        indexed.resize(keep);
        index.forget();
      } else if (op == 1 && !whole.empty()) {  // shortened by another writer, then bounded
        // There is no forget() here: the index has to notice by itself when the history is shorter
        // than what it had scanned.
        size_t keep = pick(static_cast<unsigned>(whole.size()));
        whole.resize(keep);
        indexed.resize(keep);
      } else if (op == 2) {  // replaced, as compaction and resume do
        std::vector<Message> kept(whole.end() - static_cast<ptrdiff_t>(std::min<size_t>(whole.size(), pick(6))),
                                  whole.end());
        kept.insert(kept.begin(), Message::user_text("summary " + std::to_string(serial++)));
        image_retention::bound_history(kept);
        whole = kept;
        indexed = std::move(kept);
      } else if (op == 3) {  // an earlier message put in front, as a side conversation does
        Message m = message();
        // Every message moves up by one, so the positions the index remembers now name other
        // messages. If the buffer stayed in place, the fingerprint of the last one has to reveal
        // it.
        whole.insert(whole.begin(), m);
        indexed.insert(indexed.begin(), m);
      } else {
        Message m = message();
        whole.push_back(m);
        indexed.push_back(std::move(m));
        // Skipping the bound lets messages pile up, so a later call finds several new ones at
        // once.
        if (pick(3) == 0) continue;  // appended without a bound, as a user message is
      }
      image_retention::bound_history(whole);
      index.bound(indexed);
      ASSERT_EQ(whole, indexed) << "seed " << seed << " step " << step;
    }
  }
}

TEST(ImageRetention, IndexLooksOnlyIntoWhatACommitAdded) {
  std::vector<Message> history;
  // Room for the first message and 20,000 more keeps the buffer in place. A reallocation would
  // change data(), make the index walk everything again and exceed the 4 allowed below.
  history.reserve(20'001);
  history.push_back(Message{msg::UserMessage{{msg::Text{"look"}, png("a"), png("b")}}});
  image_retention::ImageIndex index;
  index.bound(history);
  for (int i = 0; i < 20'000; ++i) {
    history.push_back(i % 2 ? Message::assistant_text("reply " + std::to_string(i))
                            : Message::user_text("ask " + std::to_string(i)));
    // The new message, the last remembered one, and the one holder checked and bounded.
    ASSERT_LE(index.bound(history), 4u) << i;
  }
  // Each call starts with a full budget, so the same two images do not add up to 32 over many
  // calls.
  EXPECT_TRUE(std::holds_alternative<msg::Image>(history[0].user()->content[1]));
}

TEST(ImageRetention, InventoryAndMedia) {
  using dovek_session_store::format::PersistedImage;
  // A PDF is not listed as an image, and with no names left even the heading is omitted.
  EXPECT_EQ(image_retention::checkpoint::inventory({{"application/pdf", "a.pdf", 1, "", std::nullopt, std::nullopt}}),
            "");
  EXPECT_EQ(image_retention::checkpoint::inventory({{"image/png", "a.png", 1, "", std::nullopt, std::nullopt},
                                                    {"image/png", "a.png", 1, "", std::nullopt, std::nullopt},
                                                    {"image/jpeg", "b.jpg", 1, "", std::nullopt, std::nullopt}}),
            "\n\nLocal image snapshots (historical evidence, not current screen state): a.png, b.jpg. Some pixels may "
            "be omitted by the current model's budget. Inspect with view_image in the session image directory when "
            "needed.");
  msg::UserMessage u{{msg::Text{"t"}, msg::ToolResult{"c", std::nullopt, {msg::Text{"r"}, png("x")}}}};
  // Only the image inside the tool result is collected; both texts stay out.
  auto media = media::retained_media({Message{u}});
  ASSERT_EQ(media.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<msg::Image>(media[0]));
  // Without a writer the items are not even looked at. With one, this text would be an error.
  EXPECT_TRUE(image_retention::checkpoint::snapshot(nullptr, {msg::Text{"x"}})->empty());
}

TEST(ToolImagePolicy, FirstOversizedImageFailsTheOutcome) {
  using dovek_execution_contracts::outcome::share;
  auto o = dovek_execution_contracts::outcome::ToolOutcome::ok("fine");
  o.model_content = share("model");
  o.images.push_back({"image/png", share(std::string(4'000'000, 'a')), std::nullopt});
  // The limit applies to the length of the data as held: three quarters of it, 9,000,000, would
  // have passed.
  o.images.push_back({"image/png", share(std::string(12'000'000, 'a')), std::nullopt});
  tool_loop::ToolImagePolicy policy{std::make_shared<const std::string>("m1"), 10'485'760};
  policy.enforce(o);
  // One image over the limit removes them all, the fitting first one included, and the error text
  // takes the place of the model content.
  EXPECT_TRUE(o.is_error);
  EXPECT_TRUE(o.images.empty());
  EXPECT_EQ(o.text(), "image is too large for m1: 12000000 bytes (max 10485760)");
  EXPECT_FALSE(o.model_content);
}

}  // namespace
}  // namespace dovek_core::session
