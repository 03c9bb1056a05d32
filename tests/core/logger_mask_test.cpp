/*
 * Checks what log lines look like after masking. The free functions each handle one kind of text:
 * public addresses, dash-written hosts, emails, tokens and named parameters. LogMask combines
 * filters with two growing lists, registered words and user names, and its options switch the
 * secrets and the names separately. Both lists may grow while other threads mask, and a line must
 * then show each entry either whole or fully masked. Overlapping entries are settled in favour of
 * the longer one.
 */
#include "vornix/core/logger_mask.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace lm = vornix::logger_mask;
using vornix::LogMask;

namespace {

// One line and its masked form, shared by the parameterised suites below.
struct Case {
  std::string input;
  std::string expected;
};

// GoogleTest finds this by argument lookup and prints the input in place of the raw bytes of the
// struct.
void PrintTo(const Case& c, std::ostream* os) { *os << '"' << c.input << '"'; }

class PublicIpv4 : public ::testing::TestWithParam<Case> {};

TEST_P(PublicIpv4, MasksOnlyPublicAddresses) { EXPECT_EQ(lm::mask_public_ipv4(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cases, PublicIpv4,
    ::testing::Values(Case{"client 8.8.8.8 connected", "client ***.***.***.*** connected"},
                      Case{"from 8.8.4.4:32400 and again 8.8.4.4",
                           "from ***.***.***.***:32400 and again ***.***.***.***"},
                      Case{"a 172.32.0.1 b", "a ***.***.***.*** b"},  // just past 172.16/12
                      Case{"lan 192.168.1.10", "lan 192.168.1.10"}, Case{"lan 10.0.0.1", "lan 10.0.0.1"},
                      Case{"loop 127.0.0.1", "loop 127.0.0.1"}, Case{"lan 172.16.5.4", "lan 172.16.5.4"},
                      Case{"cgnat 100.64.0.1", "cgnat 100.64.0.1"}, Case{"link 169.254.1.1", "link 169.254.1.1"},
                      Case{"doc 203.0.113.5", "doc 203.0.113.5"},
                      Case{"multicast 224.0.0.251", "multicast 224.0.0.251"}, Case{"any 0.0.0.0", "any 0.0.0.0"},
                      // A release number with its build hash is no address.
                      Case{"Plex Media Server 1.32.5.7349-8f4248874", "Plex Media Server 1.32.5.7349-8f4248874"},
                      Case{"version 8.8.8.8-abc123", "version 8.8.8.8-abc123"},
                      Case{"short hash 8.8.8.8-abc12", "short hash ***.***.***.***-abc12"},
                      Case{"upper hash 8.8.8.8-ABCDEF", "upper hash ***.***.***.***-ABCDEF"},
                      // Leading zeros do not hide a public address.
                      Case{"padded 008.008.008.008 here", "padded ***.***.***.*** here"},
                      Case{"padded 010.000.000.001 here", "padded 010.000.000.001 here"},
                      Case{"bad 256.1.1.1", "bad 256.1.1.1"}, Case{"long 1.2.3.4567", "long 1.2.3.4567"},
                      Case{"three 8.8.8", "three 8.8.8"}, Case{"", ""}));

class DirectConnect : public ::testing::TestWithParam<Case> {};

TEST_P(DirectConnect, MasksPublicDashWrittenHosts) {
  EXPECT_EQ(lm::mask_direct_connect_ipv4(GetParam().input), GetParam().expected);
}

// Only an address that appears as a plex.direct host counts, but once it does, the same dashed
// address is masked elsewhere in the line too, as the second case shows. The private address and
// the host on another domain stay.
INSTANTIATE_TEST_SUITE_P(
    Cases, DirectConnect,
    ::testing::Values(Case{"https://8-8-8-8.0123abcdef.plex.direct:32400/",
                           "https://***-***-***-***.0123abcdef.plex.direct:32400/"},
                      Case{"8-8-8-8 is 8-8-8-8.abc.plex.direct", "***-***-***-*** is ***-***-***-***.abc.plex.direct"},
                      Case{"https://192-168-1-2.abc.plex.direct", "https://192-168-1-2.abc.plex.direct"},
                      Case{"https://8-8-8-8.abc.example.com", "https://8-8-8-8.abc.example.com"}));

class Emails : public ::testing::TestWithParam<Case> {};

TEST_P(Emails, KeepsTwoAndLastOfTheLocalPart) { EXPECT_EQ(lm::mask_emails(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cases, Emails,
    ::testing::Values(Case{"mail John.Doe+tv@Example-Mail.co.uk sent", "mail Jo********v@******** sent"},
                      Case{"to a@x.io", "to a********a@********"},
                      Case{"x@y.com and x@y.com", "x********x@******** and x********x@********"},
                      // The shorter address inside the longer one must not break the longer one up.
                      Case{"bob@x.com, alicebob@x.com", "bo********b@********, al********b@********"},
                      Case{"user@localhost", "user@localhost"}, Case{"no address @ here", "no address @ here"},
                      Case{"@example.com", "@example.com"}));

class Tokens : public ::testing::TestWithParam<Case> {};

TEST_P(Tokens, MaskEveryOccurrenceOfTheToken) { EXPECT_EQ(lm::mask_tokens(GetParam().input), GetParam().expected); }

// The value is learned from the parameter and then masked wherever it stands in the line, as in
// the brackets of the first case. In an encoded URL %3D starts the value and %26 ends it. An empty
// value must change nothing, since it would match everywhere.
INSTANTIATE_TEST_SUITE_P(Cases, Tokens,
                         ::testing::Values(Case{"GET /library?X-Plex-Token=abcDEF123_-x&a=1 (abcDEF123_-x)",
                                                "GET /library?X-Plex-Token=****************&a=1 (****************)"},
                                           Case{"url=http%3A%2F%2Fh%2Fp%3FX-Plex-Token%3DzyX987%26b",
                                                "url=http%3A%2F%2Fh%2Fp%3FX-Plex-Token%3D****************%26b"},
                                           Case{"x-plex-token=lowercase1", "x-plex-token=****************"},
                                           Case{"X-Plex-Token=aaa1 X-Plex-Token=bbb2",
                                                "X-Plex-Token=**************** X-Plex-Token=****************"},
                                           Case{"X-Plex-Token=&a=1", "X-Plex-Token=&a=1"},
                                           Case{"X-Plex-Token", "X-Plex-Token"}));

class SecretSettings : public ::testing::TestWithParam<std::pair<std::string, bool>> {};

TEST_P(SecretSettings, KeyNameDecides) { EXPECT_EQ(lm::is_secret_setting(GetParam().first), GetParam().second); }

// Case does not matter. HTTPS_KEY is exempt in either case, but only as that exact name, so
// HTTPS_KEYS still counts. MONKEY ends in KEY without an underscore before it and is no match.
INSTANTIATE_TEST_SUITE_P(Cases, SecretSettings,
                         ::testing::Values(std::pair{"PMS_TOKEN", true}, std::pair{"pms_token", true},
                                           std::pair{"JWT_SECRET", true}, std::pair{"HTTP_PASSWORD", true},
                                           std::pair{"PMS_CLIENT_ID", true}, std::pair{"THEMOVIEDB_APIKEY", true},
                                           std::pair{"DISCORD_HOOK", true}, std::pair{"hook", true},
                                           std::pair{"token", true}, std::pair{"KEY", true},
                                           std::pair{"HTTPS_KEY", false}, std::pair{"https_key", false},
                                           std::pair{"HTTPS_KEYS", true}, std::pair{"PMS_NAME", false},
                                           std::pair{"MONKEY", false}, std::pair{"TOKENS", false}));

TEST(SecretValue, LongerThanFiveCharactersWithoutBlanks) {
  // Outer blanks are removed before the length is tested, inner ones stay. An empty result means
  // the value is too short to be masked. The length is counted in characters: five é take ten
  // bytes and are still too short.
  EXPECT_EQ(lm::secret_value("abcdef"), "abcdef");
  EXPECT_EQ(lm::secret_value("abcde"), "");
  EXPECT_EQ(lm::secret_value("  abcde \t"), "");
  EXPECT_EQ(lm::secret_value(" abc def "), "abc def");
  EXPECT_EQ(lm::secret_value("ééééé"), "");  // five characters, ten bytes
  EXPECT_EQ(lm::secret_value("éééééé"), "éééééé");
}

TEST(LogMaskWords, SixCharacterWordBecomesSixteenAsterisks) {
  LogMask mask;
  // The empty word is dropped, so the count is 1.
  mask.add_words({"s3cr3t", ""});
  EXPECT_EQ(mask.word_count(), 1u);
  // Words match by exact case, unlike user names, and empty options leave both groups of filters
  // on.
  EXPECT_EQ(mask.mask("key=s3cr3t again s3cr3t; S3CR3T", {}), "key=**************** again ****************; S3CR3T");
  EXPECT_EQ(mask.mask("key=s3cr3t", {.secrets = false, .usernames = true}), "key=s3cr3t");
}

TEST(LogMaskWords, WordInsideALongerWordDoesNotSplitIt) {
  LogMask mask;
  // Masking hunter2 first would leave xx and yy of the longer word in the line.
  mask.add_words({"hunter2", "xxhunter2yy"});
  EXPECT_EQ(mask.mask("a xxhunter2yy b hunter2", {}), "a **************** b ****************");
}

TEST(LogMaskWords, ShortWordsAreFoundToo) {
  LogMask mask;
  // No minimum length or word boundary applies to words added directly: k9z is found inside ak9zb.
  // The length test belongs to secret_value.
  mask.add_words({"k9z", "Q"});
  EXPECT_EQ(mask.mask("ak9zb Q q", {}), "a****************b **************** q");
}

// Each thread keeps snapshots of the masks: a word added after a line was
// masked, and a second mask used on the same thread, must still count.
TEST(LogMaskWords, WordsAddedLaterAndOtherMasksOnTheSameThreadApply) {
  LogMask first;
  first.add_words({"alpha1"});
  EXPECT_EQ(first.mask("alpha1 beta22", {}), "**************** beta22");
  first.add_words({"beta22"});
  EXPECT_EQ(first.mask("alpha1 beta22", {}), "**************** ****************");
  LogMask second;
  second.add_words({"gamma3"});
  // alpha1 belongs to the first mask only, so the second must leave it readable although this
  // thread has just masked it.
  EXPECT_EQ(second.mask("alpha1 gamma3", {}), "alpha1 ****************");
  EXPECT_EQ(first.mask("alpha1 gamma3", {}), "**************** gamma3");
  // The join makes sure the word is registered before the next line is masked. It was added by
  // another thread, so this thread's snapshot has to notice the change.
  std::thread([&] { first.add_words({"gamma3"}); }).join();
  EXPECT_EQ(first.mask("gamma3", {}), "****************");
}

TEST(LogMaskNames, KeptInLengthOrderWithoutShortOrSpecialNames) {
  LogMask mask;
  // bob is too short while the four-letter Zoe1 is kept. Local and GUEST are dropped in any case,
  // and repeated names are held once, also across calls. Longest first means that a name is tried
  // before any shorter one inside it.
  mask.add_usernames({"Anna1", "Christopher", "bob", "Local", "GUEST", "Lucas", "Anna1"});
  mask.add_usernames({"Maximilian", "Zoe1", "Lucas"});
  EXPECT_EQ(mask.usernames(), (std::vector<std::string>{"Christopher", "Maximilian", "Anna1", "Lucas", "Zoe1"}));
}

class Names : public ::testing::TestWithParam<Case> {};

TEST_P(Names, MaskedWithTheirOwnLetters) {
  LogMask mask;
  // The mask is built from the name as registered, not as found, so SOPHIA in a line becomes
  // So********a.
  mask.add_usernames({"Sophia", "Johnny", "JohnnyBravo", "Jérôme", "bob", "guest", "Local"});
  EXPECT_EQ(mask.mask(GetParam().input, {}), GetParam().expected);
}

// Names are found inside longer words too. Trying Johnny before JohnnyBravo would turn johnnybravo
// into Jo********ybravo. Case folding covers É and Ô, and the two letters kept are characters, not
// bytes. Bytes that are not UTF-8 pass through unchanged around a match.
INSTANTIATE_TEST_SUITE_P(Cases, Names,
                         ::testing::Values(Case{"user SOPHIA played", "user So********a played"},
                                           Case{"user sophiastream", "user So********astream"},
                                           Case{"xsophiax and sophia", "xSo********ax and So********a"},
                                           Case{"johnnybravo johnny", "Jo********o Jo********y"},
                                           Case{"JÉRÔME watched", "Jé********e watched"},
                                           Case{"\xff\xfeSOPHIA\xc3", "\xff\xfeSo********a\xc3"},  // not UTF-8
                                           Case{"bob guest local GUEST", "bob guest local GUEST"}));

TEST(LogMaskNames, SwitchedOffLeavesNames) {
  LogMask mask;
  mask.add_usernames({"Sophia"});
  EXPECT_EQ(mask.mask("sophia 8.8.8.8", {.secrets = true, .usernames = false}), "sophia ***.***.***.***");
  EXPECT_EQ(mask.mask("sophia 8.8.8.8", {.secrets = false, .usernames = true}), "So********a 8.8.8.8");
}

TEST(LogMaskOrder, FiltersRunInTurn) {
  LogMask mask;
  mask.add_words({"Password99"});
  mask.add_usernames({"Kimberly"});
  // The small k shows that emails are masked before names: the name filter would have written
  // Ki********y, with the registered capital.
  EXPECT_EQ(mask.mask("kimberly@mail.example.org from 8.8.8.8 Password99 X-Plex-Token=tok123", {}),
            "ki********y@******** from ***.***.***.*** **************** X-Plex-Token=****************");
}

// Plain sequential replacement, the behaviour the one-pass search must match.
std::string lower(std::string s) {
  // The cast matters because tolower is undefined for negative char values. Only single bytes
  // change, so offsets in the lowered copy are also valid in the text.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Takes the names in the given order and replaces each through the whole text before the next one
// starts. Later names therefore also see the letters left by earlier masks: abcdefacd with abcdef
// and then facd becomes ab********facd and then ab********fa********d.
std::string naive_names(std::string text, const std::vector<std::string>& names) {
  std::string low = lower(text);
  for (const auto& name : names) {
    const std::string key = lower(name);
    std::size_t hit = low.find(key);
    if (hit == std::string::npos) continue;
    std::string out;
    std::size_t pos = 0;
    // The search resumes behind the last hit, so hits of one name never overlap: aaaa is found
    // once in aaaaaaa.
    for (; hit != std::string::npos; hit = low.find(key, pos)) {
      out += text.substr(pos, hit - pos) + lm::masked_username(name);
      pos = hit + key.size();
    }
    text = out + text.substr(pos);
    // Masks differ in length from the names, so the lowered copy must be rebuilt before its
    // offsets are used again.
    low = lower(text);
  }
  return text;
}

TEST(LogMaskNames, ManyNamesMaskAsOneByOneReplacementWould) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> letter(0, 5), length(4, 9);  // few letters: many overlaps
  std::vector<std::string> names;
  for (int i = 0; i < 3000; ++i) {
    std::string n;
    // Every third position gets a capital, so names match the lowercase lines only if case is
    // ignored.
    for (int k = length(rng); k > 0; --k) n.push_back(static_cast<char>((k % 3 == 0 ? 'A' : 'a') + letter(rng)));
    names.push_back(n);
  }
  LogMask mask;
  mask.add_usernames(names);
  // The reference gets the list as LogMask holds it, without duplicates and longest first, because
  // the result depends on the order.
  const std::vector<std::string> ordered = mask.usernames();
  // With six letters many short names repeat, so this makes sure enough distinct ones are left.
  ASSERT_GT(ordered.size(), 1000u);
  for (int line = 0; line < 200; ++line) {
    std::string text;
    for (int k = 0; k < 60; ++k) text.push_back(static_cast<char>('a' + letter(rng)));
    ASSERT_EQ(mask.mask(text, {.secrets = false, .usernames = true}), naive_names(text, ordered)) << text;
  }
}

TEST(LogMaskConcurrency, MaskingWhileListsGrowSeesWholeLists) {
  LogMask mask;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 100; ++i) {
      // The name and the word are added in separate calls, so a line may be masked between them.
      // This is why the reader accepts four outcomes, two of them with only one part masked.
      mask.add_usernames({"userno" + std::to_string(i)});
      mask.add_words({"secretno" + std::to_string(i)});
    }
    stop = true;
  });
  int checked = 0;
  // The second condition forces at least one check even if the writer finishes before the loop
  // starts.
  while (!stop || checked == 0) {
    std::string out = mask.mask("userno7 secretno7", {});
    // Either not yet registered or fully masked; never half.
    EXPECT_TRUE(out == "userno7 secretno7" || out == "us********7 secretno7" || out == "userno7 ****************" ||
                out == "us********7 ****************")
        << out;
    ++checked;
  }
  writer.join();
  // userno9 is registered as well and lies inside userno99. Taking the shorter one first would
  // give us********99.
  EXPECT_EQ(mask.mask("userno99 secretno99", {}), "us********9 ****************");
}

}  // namespace

TEST(LogMaskWords, TheWordSetIsBounded) {
  // The constructor argument is the largest number of words held.
  LogMask mask(3);
  EXPECT_EQ(mask.add_words({"word-one", "word-two"}), 0u);
  // add_words returns how many words found no room. word-one is already held and word-three takes
  // the last place, so word-four and word-five are refused.
  EXPECT_EQ(mask.add_words({"word-one", "word-three", "word-four", "word-five"}), 2u);
  EXPECT_EQ(mask.word_count(), 3u);
  // A refused word is not masked, so callers learn of the gap only from the returned count.
  EXPECT_EQ(mask.mask("word-one word-three word-four", {}), "**************** **************** word-four");
  EXPECT_EQ(mask.add_words({"word-two"}), 0u) << "a word already held takes no room";
}

TEST(LogMaskNamedSecrets, ValuesOfSecretParametersAndMembersAreMaskedWhereTheyStand) {
  // Inserted into the expected lines so that they follow the mask constant.
  const std::string m(vornix::logger_mask::WORD_MASK);
  const struct {
    std::string line, masked;
  } cases[] = {
      {"/x?apikey=abc&cmd=status", "/x?apikey=" + m + "&cmd=status"},
      {"/x?API_KEY=abc def", "/x?API_KEY=" + m + " def"},
      {"/cb?u=%2Fp%3Fpush_token%3Dt0k%26x%3D1", "/cb?u=%2Fp%3Fpush_token%3D" + m + "%26x%3D1"},
      {"HTTP_PASSWORD=pw1; next", "HTTP_PASSWORD=" + m + "; next"},
      {R"({"user_token": "a\"b", "tokens": 3, "secret":"s"})",
       R"({"user_token": ")" + m + R"(", "tokens": 3, "secret":")" + m + R"("})"},
      // Other names and values are left alone, a name inside a word too.
      {"/x?rating_key=12&mytoken=5&tokenx=6", "/x?rating_key=12&mytoken=5&tokenx=6"},
      {R"({"token": 5, "title": "token=x"})", R"({"token": 5, "title": "token=)" + m + R"("})"},
      {"token=", "token="},
  };
  // Nothing is registered first: the name in front of a value decides, in URLs, plain text and
  // JSON. A value ends at &, a blank, a semicolon or an encoded %26, and in JSON at the closing
  // quote, so the escaped quote in a\"b does not cut it short. A JSON number stays even under a
  // secret name, and mytoken is no match because nothing separates the prefix from token.
  for (const auto& c : cases) EXPECT_EQ(vornix::logger_mask::mask_named_secrets(c.line), c.masked) << c.line;
}
