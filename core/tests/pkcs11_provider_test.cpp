// Module loading, token probing and certificate listing, against the fake module.

#include "korvel_sign_core/pkcs11/provider.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <thread>

#include "korvel_sign_core/x509.hpp"
#include "support/pkcs11_fake.hpp"
#include "support/pkcs11_test_util.hpp"

namespace korvel_sign_core::pkcs11 {
namespace {

namespace fs = std::filesystem;
using testing::CapturingSubscriber;
using testing::fake_pki;
using testing::FakeModule;
using testing::TempDir;

// Gives the id that a listed certificate should carry: the fingerprint of the whole DER file. It
// comes from x509::fingerprint itself, so a comparison shows which bytes the provider hashed, not
// that the hash is right. A file that cannot be opened is read as empty bytes, with no error here.
std::string der_id(const fs::path& der_file) {
  std::ifstream in(der_file, std::ios::binary);
  // The extra parentheses around the first iterator keep this line from being parsed as a function
  // declaration.
  Bytes der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return x509::fingerprint(der);
}

// Binary mode and stream-buffer iterators deliver the bytes unchanged, with no skipping of white
// space, so the result can be compared byte for byte with what the provider returns.
Bytes read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every test gets its own fake module, event capture and temporary directory. Captured events pile
// up for the whole test, while fake.configure restarts the module's call counters. Expected log
// counts therefore add up across configurations, and expected call counts start again after each
// one.
class FakeProviderTest : public ::testing::Test {
 protected:
  FakeModule fake{KORVEL_FAKE_PKCS11};
  std::shared_ptr<CapturingSubscriber> events = std::make_shared<CapturingSubscriber>();
  // Must stay below events: members are initialised in declaration order, and this one takes that
  // pointer.
  log::ScopedSubscriber scope{events};
  TempDir dir;

  // Hands the paths straight to the constructor instead of going through discover(), so neither
  // the environment nor drivers installed on the machine can change a test. A call builds a new
  // provider; tests about reuse or forgetting keep the returned pointer and call it repeatedly.
  std::shared_ptr<Pkcs11Provider> provider(std::vector<fs::path> paths) {
    std::vector<DiscoveredModule> modules;
    for (auto& p : paths) modules.push_back({p, "fake", false});
    return std::make_shared<Pkcs11Provider>(std::move(modules), std::vector<MissingModule>{});
  }
  std::shared_ptr<Pkcs11Provider> provider() { return provider({fake.path()}); }

  size_t count_message(std::string_view message) { return events->with_message(message).size(); }
};

// ---- loading ----

TEST_F(FakeProviderTest, FilesThatAreNotModulesGiveModuleLoadAndAreTriedAgain) {
  // Three different load failures, in path order: a text file, a real library without the PKCS#11
  // entry point, and the fake with an initialisation that fails. Three entries must come back,
  // which shows that one bad module does not stop the next from being tried.
  const fs::path text = dir.write("not-a-library.so", "hello");
  fake.configure("module init=fail\nslot id=1");
  auto p = provider({text, "/lib/x86_64-linux-gnu/libz.so.1", fake.path()});
  const auto entries = p->tokens();
  ASSERT_EQ(entries.size(), 3u);
  for (const auto& entry : entries) {
    ASSERT_TRUE(std::holds_alternative<TokenFailure>(entry));
    EXPECT_EQ(std::get<TokenFailure>(entry).error.kind(), Error::Kind::ModuleLoad);
  }
  const Error& first = std::get<TokenFailure>(entries[0]).error;
  EXPECT_EQ(first.module(), text.string());
  EXPECT_NE(first.detail().find("not-a-library.so"), std::string::npos) << first.detail();
  // zlib may not be installed at this path. Its entry is a ModuleLoad failure either way, as the
  // loop has checked, but the text can mention C_GetFunctionList only if the library was there to
  // be opened.
  if (fs::exists("/lib/x86_64-linux-gnu/libz.so.1")) {
    EXPECT_NE(std::get<TokenFailure>(entries[1]).error.detail().find("C_GetFunctionList"),
              std::string::npos);
  }
  EXPECT_NE(std::get<TokenFailure>(entries[2]).error.detail().find("C_Initialize"),
            std::string::npos);
  EXPECT_EQ(count_message("módulo PKCS#11 carregado"), 0u);

  // Nothing was cached: once the module initialises, the same provider loads it.
  fake.configure("slot id=1");
  const auto again = p->tokens();
  ASSERT_EQ(again.size(), 3u);
  // Index 2 is the fake. The two files before it still cannot load and keep their places in the
  // list.
  EXPECT_TRUE(std::holds_alternative<TokenSummary>(again[2]));
  EXPECT_EQ(count_message("módulo PKCS#11 carregado"), 1u);
  // p is still alive and holds the loaded module, so no finalisation is due yet.
  EXPECT_EQ(fake.counter("calls:Finalize"), 0u);
}

// Shows how list_certificates treats a module that cannot load: the reason goes to the log as a
// warning, and the caller gets NoToken because no module was left to look at. tokens() instead
// returns the same kind of failure as an entry.
TEST_F(FakeProviderTest, FunctionTableWithoutInitializeGivesModuleLoad) {
  fake.configure("module null=Initialize\nslot id=1");
  auto listed = provider()->list_certificates();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), Error::Kind::NoToken);
  const auto warns = events->with_message(
      fmt::format("falha ao carregar o módulo PKCS#11 {}: the function table has no C_Initialize",
                  fake.path().string()));
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].field("module"), fake.path().string());
}

TEST_F(FakeProviderTest, AlreadyInitializedModuleIsUsedLikeAFreshOne) {
  // Configuration options are split at spaces, so an underscore stands for a space inside a value:
  // Ja_Iniciado comes back as "Ja Iniciado". The answer "already initialised" must count as
  // success, because another part of the process may have initialised the library first.
  fake.configure("module init=already\nslot id=1 label=Ja_Iniciado");
  const auto entries = provider()->tokens();
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<TokenSummary>(entries[0]));
  EXPECT_EQ(std::get<TokenSummary>(entries[0]).label, "Ja Iniciado");
}

TEST_F(FakeProviderTest, InterfaceTables) {
  // This test uses a different build of the fake, whose getinterface option chooses what the
  // module offers. Either table version must lead to a listed token, and a failing lookup must end
  // as a ModuleLoad entry.
  FakeModule v3(KORVEL_FAKE_PKCS11_V3);
  for (const char* mode : {"v3", "v2"}) {
    v3.configure(fmt::format("module getinterface={}\nslot id=7", mode));
    // The provider is a temporary that dies at the end of this statement, so the two modes do not
    // share a loaded context.
    const auto entries = provider({v3.path()})->tokens();
    ASSERT_EQ(entries.size(), 1u) << mode;
    EXPECT_TRUE(std::holds_alternative<TokenSummary>(entries[0])) << mode;
  }
  EXPECT_EQ(v3.counter("calls:Initialize"), 1u);  // the last configure reset the counters
  v3.configure("module getinterface=fail\nslot id=7");
  const auto failed = provider({v3.path()})->tokens();
  ASSERT_EQ(failed.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<TokenFailure>(failed[0]));
  EXPECT_EQ(std::get<TokenFailure>(failed[0]).error.kind(), Error::Kind::ModuleLoad);
}

TEST_F(FakeProviderTest, ModuleIsLoadedOncePerPathUntilForgotten) {
  fake.configure("slot id=1");
  // The second path has an extra "." component, so the two paths compare unequal although they
  // name one file. Two paths visited by two tokens() calls make four visits, and those must cost
  // one load message and one C_Initialize.
  auto p = provider({fake.path(), fake.path().parent_path() / "." / fake.path().filename()});
  (void)p->tokens();
  (void)p->tokens();
  EXPECT_EQ(count_message("módulo PKCS#11 carregado"), 1u);
  EXPECT_EQ(fake.counter("calls:Initialize"), 1u);
  EXPECT_EQ(fake.counter("calls:Finalize"), 0u);
  // No call is running, so the cache is the last holder of the context and the finalisation
  // happens during this call.
  p->forget_contexts();
  // Both paths name one library, which we initialised once and finalise once.
  EXPECT_EQ(fake.counter("calls:Finalize"), 1u);
  (void)p->tokens();
  // There was no configure in between, so both counts continue from the first load: one before
  // forgetting and one after.
  EXPECT_EQ(count_message("módulo PKCS#11 carregado"), 2u);
  EXPECT_EQ(fake.counter("calls:Initialize"), 2u);
}

// Whoever initialised a module has to finalise it. In the first half the calls pair up: load,
// forget, load, destroy gives two of each. In the second half C_Initialize is also called twice,
// but both times it answers that the module was already initialised, so Finalize stays at 0.
TEST_F(FakeProviderTest, TheLastContextFinalizesOnlyAModuleWeInitialized) {
  // Initialised by us: finalised when the cache drops it and when the provider goes.
  fake.configure("slot id=1");
  auto p = provider();
  ASSERT_EQ(p->tokens().size(), 1u);
  p->forget_contexts();
  EXPECT_EQ(fake.counter("calls:Finalize"), 1u);
  // Loads the module a second time, so that destroying the provider below has a context to
  // release.
  ASSERT_TRUE(std::holds_alternative<TokenSummary>(p->tokens().at(0)));
  p.reset();
  EXPECT_EQ(fake.counter("calls:Initialize"), 2u);
  EXPECT_EQ(fake.counter("calls:Finalize"), 2u);

  // Initialised by someone else in the process: never finalised by us.
  fake.configure("module init=already\nslot id=1");
  // Assigning a new provider is enough to start over, because the old one was released above and
  // configure has restarted the counters. Finalising here would take the library away from the
  // code that initialised it.
  p = provider();
  ASSERT_EQ(p->tokens().size(), 1u);
  p->forget_contexts();
  ASSERT_EQ(p->tokens().size(), 1u);
  p.reset();
  EXPECT_EQ(fake.counter("calls:Initialize"), 2u);
  EXPECT_EQ(fake.counter("calls:Finalize"), 0u);
}

// C_Finalize ends the library for the whole process, not for one context. The order tested is: the
// listing holds the old context, the cache drops it, tokens() loads a new one, and then the
// listing ends. If the old context finalised on its way out, the new one would stop working.
TEST_F(FakeProviderTest, AReloadWhileTheOldContextIsInUseIsNotFinalizedUnderIt) {
  const auto& pki = fake_pki();
  // The 200 ms delay in the object search keeps the listing busy long enough for the main thread
  // to forget and reload in the middle of it.
  fake.configure(
      fmt::format("slot id=1 find_delay_ms=200\ncert slot=1 der={}\n", pki.alice.string()));
  auto p = provider();
  // Starts as an error, so the check below cannot pass unless the thread stored a result. The
  // thread writes it without a lock, which is why it must not be read before the join.
  Result<std::vector<CertificateRef>> listed = Error::no_token();
  std::thread lister([&] { listed = p->list_certificates(); });
  while (fake.counter("calls:FindObjects") == 0) std::this_thread::yield();
  p->forget_contexts();
  // Loaded again while the listing still holds the old context; the old one's end must not
  // finalise the module under the new one.
  const auto entries = p->tokens();
  lister.join();
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<TokenSummary>(entries[0]));
  // The listing has returned and given up the old context by now, so a wrong finalisation would
  // already have been counted.
  EXPECT_EQ(fake.counter("calls:Finalize"), 0u);
  ASSERT_TRUE(std::holds_alternative<TokenSummary>(p->tokens().at(0)));
  p->forget_contexts();
  // With no listing running and the cache emptied, nothing holds the module any more, and the
  // single finalisation that was put off takes place.
  EXPECT_EQ(fake.counter("calls:Finalize"), 1u);
}

// ---- probing ----

TEST_F(FakeProviderTest, TokensProbesEverySlotAndReportsFailuresAsEntries) {
  const auto& pki = fake_pki();
  // Five entries are expected: slots 3, 4, 6 and 9 of the fake, then broken.so. Slot 5 holds an
  // uninitialised token and is left out without an entry, while slot 6 is reported as a failure
  // because its session cannot be opened. Slot 9 shows that probing goes on after a failed slot.
  fake.configure(
      fmt::format("slot id=3 label=Token_A____\n"
                  "cert slot=3 der={0}\ncert slot=3 der={1}\nkey slot=3 pem={2}\n"
                  "slot id=4 label=______\n"
                  "slot id=5 initialized=0\n"
                  "slot id=6 open=fail\n"
                  "slot id=9 label=Last\n",
                  pki.alice.string(), pki.root.string(), pki.alice_key.string()));
  const fs::path broken = dir.write("broken.so", "x");
  const auto entries = provider({fake.path(), broken})->tokens();
  ASSERT_EQ(entries.size(), 5u);
  const auto& a = std::get<TokenSummary>(entries[0]);
  EXPECT_EQ(a.label, "Token A");
  EXPECT_EQ(a.slot, 3u);
  EXPECT_EQ(a.certificates, 2u);  // the private key is not visible without login
  // The slot line sets no manufacturer, model or serial, so these three values are the fake's
  // defaults.
  EXPECT_EQ(a.manufacturer, "Korvel Fake");
  EXPECT_EQ(a.model, "fake");
  EXPECT_EQ(a.serial, "0003");
  EXPECT_EQ(a.module, fake.path());
  EXPECT_EQ(a.module_label, "fake");
  EXPECT_TRUE(a.login_required);
  EXPECT_FALSE(a.user_pin_locked || a.user_pin_final_try || a.user_pin_count_low);
  // Slot 4's label consists of spaces, which trim to an empty string. The token still gets a
  // normal summary, so callers must cope with an empty label.
  EXPECT_EQ(std::get<TokenSummary>(entries[1]).label, "");
  const auto& failed_slot = std::get<TokenFailure>(entries[2]);
  EXPECT_EQ(failed_slot.module, fake.path());
  // A slot failure has the kind Pkcs11 and names the call that failed, which tells it apart from
  // the ModuleLoad failures of whole modules.
  EXPECT_EQ(failed_slot.error.kind(), Error::Kind::Pkcs11);
  EXPECT_EQ(failed_slot.error.context(), "OpenSession");
  EXPECT_EQ(std::get<TokenSummary>(entries[3]).slot, 9u);
  EXPECT_EQ(std::get<TokenFailure>(entries[4]).module, broken);
  // tokens() returns failures to its caller and does not log them as well: neither slot 6 nor
  // broken.so adds a warning.
  EXPECT_TRUE(events->events().size() == 1u);  // only "módulo PKCS#11 carregado"
}

TEST_F(FakeProviderTest, TokenTextsAreTrimmedOfUnicodeWhiteSpace) {
  // U+00A0, U+3000, U+2003, U+0085 and U+2028 are White_Space; U+200B is not.
  fake.configure(fmt::format(
      "slot id=1 label=\u00a0Token\u3000 manufacturer=\u2003Maker__ model=\u0085Model_X\u0085 "
      "serial=\u2028\u200b12\n"
      "cert slot=1 der={} id=01 label=\u3000Alice\u00a0\n",
      fake_pki().alice.string()));
  auto p = provider();
  const auto entries = p->tokens();
  ASSERT_EQ(entries.size(), 1u);
  const auto& token = std::get<TokenSummary>(entries[0]);
  EXPECT_EQ(token.label, "Token");
  EXPECT_EQ(token.manufacturer, "Maker");
  EXPECT_EQ(token.model, "Model X");
  // Trimming takes away the leading U+2028 and stops at U+200B, which therefore stays in front of
  // the digits.
  EXPECT_EQ(token.serial, "\u200b12");
  auto listed = p->list_certificates();
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  // Listing has to trim the same way as tokens(), both for the token's label and for the
  // certificate's own.
  EXPECT_EQ(listed->front().token_label, "Token");
  EXPECT_EQ(listed->front().label, "Alice");
}

// ---- listing ----

TEST_F(FakeProviderTest, NoModuleAtAllIsModuleNotFound) {
  // With no module to try, the error is ModuleNotFound. NoToken is kept for the case where modules
  // were tried and gave nothing, so a caller can tell a missing driver from a missing token.
  auto listed = provider(std::vector<fs::path>{})->list_certificates();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), Error::Kind::ModuleNotFound);
  EXPECT_EQ(listed.error().message(),
            "módulo PKCS#11 não encontrado: nenhum driver PKCS#11 encontrado nesta máquina");
}

TEST_F(FakeProviderTest, NoTokenCases) {
  // No loadable module: one WARN per module.
  const fs::path a = dir.write("a.so", "x"), b = dir.write("b.so", "y");
  auto none = provider({a, b})->list_certificates();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), Error::Kind::NoToken);
  EXPECT_EQ(events->events().size(), 2u);
  // The modules are tried in the order given, so the second warning belongs to b.so.
  EXPECT_EQ(events->events()[1].field("module"), b.string());
  EXPECT_EQ(events->events()[1].level, log::Level::Warn);

  // A module with a present but uninitialised token and a pulled one.
  fake.configure("slot id=1 initialized=0\nslot id=2 present=0");
  // This time the module loads, so the same error kind comes from its slots alone.
  auto uninitialised = provider()->list_certificates();
  ASSERT_FALSE(uninitialised);
  EXPECT_EQ(uninitialised.error().kind(), Error::Kind::NoToken);
}

// The slot does hold a token, so the answer is not NoToken. Failing to open a session costs the
// certificates of that slot only, and the listing as a whole succeeds with nothing in it.
TEST_F(FakeProviderTest, SlotWhoseSessionCannotOpenGivesAnEmptyList) {
  fake.configure("slot id=2 open=fail");
  auto listed = provider()->list_certificates();
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_TRUE(listed->empty());
  const auto warns = events->events();
  // The first event is the load message and the second is the slot's warning.
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_EQ(warns[1].level, log::Level::Warn);
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // rest of the message open.
  EXPECT_EQ(warns[1].message.rfind("erro PKCS#11 em OpenSession: ", 0), 0u) << warns[1].message;
  EXPECT_EQ(warns[1].field("module"), fake.path().string());
  EXPECT_EQ(warns[1].field("slot"), "2");
}

TEST_F(FakeProviderTest, ListingFiltersSortsAndAttachesTheSlotsChain) {
  const auto& pki = fake_pki();
  // Eight certificates go in and two come out. Dave has id 04, but the visible keys have 01 and
  // 09. Carol shares id 01 with a visible key but may not sign. Lixo does not parse, and SemValor
  // has no value. The root and the intermediate give neither an entry nor an event, yet they still
  // supply the chain.
  fake.configure(fmt::format(
      "slot id=1 label=Meu_Token\n"
      "cert slot=1 der={root} id=a0 label=Raiz\n"
      "cert slot=1 der={bob} id=- label=-\n"
      "cert slot=1 der={alice} id=01 label=__Alice__\n"
      "cert slot=1 der={carol} id=01 label=Carol\n"
      "cert slot=1 der={dave} id=04 label=Dave\n"
      "cert slot=1 der={garbage} id=05 label=Lixo\n"
      "cert slot=1 der={alice} value=0 label=SemValor\n"
      "cert slot=1 der={intermediate} id=a1 label=Intermediaria\n"
      "key slot=1 pem={alice_key} id=01 public=1\n"
      "key slot=1 pem={stray} id=09 public=1\n",
      fmt::arg("root", pki.root.string()), fmt::arg("bob", pki.bob.string()),
      fmt::arg("alice", pki.alice.string()), fmt::arg("carol", pki.carol_no_signing.string()),
      fmt::arg("dave", pki.dave.string()), fmt::arg("garbage", pki.garbage.string()),
      fmt::arg("intermediate", pki.intermediate.string()),
      fmt::arg("alice_key", pki.alice_key.string()), fmt::arg("stray", pki.stray_key.string())));
  auto p = provider();
  auto listed = p->list_certificates();
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  const Bytes root = read_bytes(pki.root), intermediate = read_bytes(pki.intermediate);

  // Bob comes before Alice on the token, so finding Alice first shows that the result is sorted
  // and not in token order.
  const CertificateRef& alice = (*listed)[0];
  EXPECT_EQ(alice.info.holder_name, "ALICE ALVES");
  EXPECT_EQ(alice.id, der_id(pki.alice));
  EXPECT_EQ(alice.kind, "pkcs11");
  EXPECT_EQ(alice.der, read_bytes(pki.alice));
  // The chain runs from the issuer upwards, although the token stores the root before the
  // intermediate, and it leaves out Alice's own certificate.
  EXPECT_EQ(alice.chain, (std::vector<Bytes>{intermediate, root}));
  EXPECT_EQ(alice.module, fake.path());
  EXPECT_EQ(alice.token_label, "Meu Token");
  EXPECT_EQ(alice.label, "Alice");
  EXPECT_EQ(alice.key_id, (Bytes{0x01}));
  EXPECT_EQ(alice.slot, 1u);

  // Without CKA_ID it passes the key test even though the token shows keys.
  const CertificateRef& bob = (*listed)[1];
  EXPECT_EQ(bob.info.holder_name, "BOB BARROS");
  // A dash in the configuration ends up as an empty label and an empty key id.
  EXPECT_EQ(bob.label, "");
  EXPECT_TRUE(bob.key_id.empty());

  // Gathers the labels of the events with this message and checks their level on the way: skipping
  // such a certificate is normal and must stay at Debug. An event without a label shows up as "?"
  // and fails the comparison.
  auto debug = [&](std::string_view message) {
    std::vector<std::string> labels;
    for (const auto& e : events->with_message(message)) {
      EXPECT_EQ(e.level, log::Level::Debug);
      labels.push_back(e.field("label").value_or("?"));
    }
    return labels;
  };
  EXPECT_EQ(debug("certificado sem chave privada visível; ignorado"),
            std::vector<std::string>{"Dave"});
  EXPECT_EQ(debug("certificado sem keyUsage de assinatura; ignorado"),
            std::vector<std::string>{"Carol"});
  ASSERT_EQ(events->events().size(), 4u);  // loaded, garbage, Dave, Carol
  EXPECT_EQ(events->events()[1].message.rfind("certificado ignorado: certificado inválido: ", 0),
            0u);
  EXPECT_EQ(events->events()[1].field("label"), "Lixo");

  // The same ids again from a second listing.
  auto again = p->list_certificates();
  ASSERT_TRUE(again);
  // Comparing the whole lists means that the order has to repeat as well as the ids.
  EXPECT_EQ(*again, *listed);
}

TEST_F(FakeProviderTest, DuplicatesAcrossTokensKeepTheFirstVisitedAndFailuresStayLocal) {
  const auto& pki = fake_pki();
  // This has to be a different library file, because two paths to the same file would be loaded as
  // one module.
  FakeModule second(KORVEL_FAKE_PKCS11_V3);
  // Slot 1 supplies Alice. Slot 2 has a broken object and loses everything, including Bob, who is
  // configured before it. Slot 3 loses its token while attributes are read. Slot 8 of the second
  // module then supplies Bob, and its copy of Alice is dropped because slot 1 came first.
  fake.configure(fmt::format(
      "slot id=1 label=Primeiro tokeninfo=fail_later\ncert slot=1 der={0} id=01\n"
      "slot id=2 label=Quebrado\ncert slot=2 der={1} id=02\ncert slot=2 der={0} broken=1\n"
      "slot id=3 label=Puxado remove_at=GetAttributeValue\ncert slot=3 der={1}\n",
      pki.alice.string(), pki.bob.string()));
  second.configure(
      fmt::format("slot id=8 label=Segundo\ncert slot=8 der={0} id=01\n"
                  "cert slot=8 der={1}\n",
                  pki.alice.string(), pki.bob.string()));
  auto listed = provider({fake.path(), second.path()})->list_certificates();
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  // Alice from the first module: its token information failed during listing.
  EXPECT_EQ((*listed)[0].module, fake.path());
  EXPECT_EQ((*listed)[0].slot, 1u);
  // fail_later lets the read that finds the slot succeed and makes the one during listing fail.
  // The certificate is kept and merely lacks its token label.
  EXPECT_EQ((*listed)[0].token_label, "");
  // Bob only from the second module: slot 2 failed as a whole, slot 3's token was pulled.
  EXPECT_EQ((*listed)[1].module, second.path());
  EXPECT_EQ((*listed)[1].token_label, "Segundo");

  std::vector<std::pair<std::string, std::string>> warns;
  for (const auto& e : events->events()) {
    if (e.level == log::Level::Warn) warns.emplace_back(e.field("slot").value_or("-"), e.message);
  }
  // Slot 1's failed token information and the dropped duplicate of Alice raise no warning, so two
  // remain.
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_EQ(warns[0].first, "2");
  EXPECT_EQ(warns[0].second.rfind("erro PKCS#11 em GetAttributeValue: ", 0), 0u);
  EXPECT_EQ(warns[1].first, "3");
  EXPECT_EQ(warns[1].second, Error::token_removed().message());
}

TEST_F(FakeProviderTest, EachCertificateCarriesItsTokensPinStateBeforeAnyLogin) {
  const auto& pki = fake_pki();
  struct Case {
    const char* slot_options;
    bool locked;
    bool final_try;
  };
  const Case cases[] = {
      {"", false, false},
      {"locked=1", true, false},
      {"final_try=now", false, true},
      {"final_try=1", false, false},  // only after a wrong PIN
      // The token's information fails when the slot is listed: no flags, as no label.
      {"locked=1 final_try=now tokeninfo=fail_later", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slot_options);
    // This also restarts the call counters, so the 4 expected below belongs to one case: two slots
    // with two reads each.
    fake.configure(
        fmt::format("slot id=1 {}\ncert slot=1 der={}\nslot id=2 label=Outro\n"
                    "cert slot=2 der={}\n",
                    c.slot_options, pki.alice.string(), pki.bob.string()));
    auto listed = provider()->list_certificates();
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 2u);
    // Alice sorts before Bob, so index 0 is the token with the options under test and index 1 is
    // the plain one.
    const CertificateRef& alice = (*listed)[0];
    EXPECT_EQ(alice.user_pin_locked, c.locked);
    EXPECT_EQ(alice.user_pin_final_try, c.final_try);
    // The other token's state is its own.
    EXPECT_FALSE((*listed)[1].user_pin_locked || (*listed)[1].user_pin_final_try);
    // The flags have to come from the token information, since a login attempt could itself change
    // the PIN state.
    EXPECT_EQ(fake.counter("calls:Login"), 0u);
    // One token-information read per slot to find it, one to list it; none per certificate.
    EXPECT_EQ(fake.counter("calls:GetTokenInfo"), 4u);
  }
}

TEST_F(FakeProviderTest, SlotListFailureIsLoggedWithTheClientsText) {
  // Here the read fails while slots are still being looked for, so the module offers no slot and
  // the result is NoToken. With fail_later the slot is found first and its certificates are
  // listed.
  fake.configure("slot id=1 tokeninfo=fail");
  auto listed = provider()->list_certificates();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), Error::Kind::NoToken);
  const auto events_seen = events->events();
  ASSERT_EQ(events_seen.size(), 2u);
  EXPECT_EQ(events_seen[1].message.rfind("get_slots_with_token: C_GetTokenInfo failed", 0), 0u)
      << events_seen[1].message;
}

// Here nothing reloads the module during the listing, so the listing's own hold on the context is
// what keeps the library usable until it ends.
TEST_F(FakeProviderTest, ForgettingContextsDuringAListingDoesNotDisturbIt) {
  const auto& pki = fake_pki();
  fake.configure(
      fmt::format("slot id=1 find_delay_ms=200\ncert slot=1 der={}\n", pki.alice.string()));
  auto p = provider();
  Result<std::vector<CertificateRef>> listed = Error::no_token();
  std::thread lister([&] { listed = p->list_certificates(); });
  while (fake.counter("calls:FindObjects") == 0) std::this_thread::yield();
  p->forget_contexts();
  lister.join();
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->size(), 1u);
  auto again = p->list_certificates();
  ASSERT_TRUE(again);
  // One load was made by the thread's listing and one by the listing after it, because the cache
  // had been emptied in between.
  EXPECT_EQ(count_message("módulo PKCS#11 carregado"), 2u);
}

TEST_F(FakeProviderTest, DiscoverFindsModulesWithoutLoadingThem) {
  fake.configure("slot id=1");
  // The variable holds a list separated by colons. The path that exists becomes a module, and the
  // other is reported as missing under the variable's name.
  testing::ScopedEnv env("KORVEL_PKCS11_MODULE", fake.path().string() + ":/nonexistent/x.so");
  auto p = Pkcs11Provider::discover({"/nonexistent/y.so"});
  ASSERT_FALSE(p->modules().empty());
  // Only the first module is compared, since the machine may have drivers of its own. The
  // configured one must come first, with its path in canonical form.
  EXPECT_EQ(p->modules()[0], (DiscoveredModule{fs::canonical(fake.path()),
                                               "configurado (KORVEL_PKCS11_MODULE)", false}));
  // The missing paths are compared in order: those from the environment come before those passed
  // to discover().
  EXPECT_EQ(p->missing(), (std::vector<MissingModule>{{"/nonexistent/x.so", "KORVEL_PKCS11_MODULE"},
                                                      {"/nonexistent/y.so", "agent.toml"}}));
  EXPECT_EQ(fake.counter("calls:Initialize"), 0u);
}

// The same string appears as the kind of a listed certificate, so the two must change together.
TEST_F(FakeProviderTest, KindIsPkcs11) {
  EXPECT_EQ(provider()->kind(), "pkcs11");
}

}  // namespace
}  // namespace korvel_sign_core::pkcs11
