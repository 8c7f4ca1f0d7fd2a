// The `status` answer as sent, byte for byte, for an agent that fills every part the document can
// hold: certificates in each kind of row (unreadable, never issued, failing with and without an
// error, HTTP-01 refused, issued with and without a renewal window), a full state with a deferred
// installation, CRL monitors, renewal windows and a held configuration lock. Key order, number
// texts and escaping are part of the answer; callers compare it as text.
#include <gtest/gtest.h>

#include <string>

#include "agent/core/agent.h"
#include "agent/core/agent_test_access.h"
#include "agent/core/state_test_util.h"
#include "agent/renewal/renewal_test_util.h"
#include "base/json/writer.h"
#include "config/test_configs.h"
#include "configlock/writer.h"
#include "ipc/envelope.h"

namespace corvane::agent {
namespace {

using namespace std::chrono_literals;

// Split only to keep lines short; the answer is one line of compact JSON.
const std::string kStatusAnswerWant =
    R"j({"ok":true,"data":{"schedule":{"local_scan":{"interval_hours":0,"monitors":0,)j"
    R"j("files":0,"stores":0,"crls":2,"next":"2026-03-01T12:30:00Z"},)j"
    R"j("managed_checks":{"enabled":false,"interval_minutes":60,"known_endpoints":1},)j"
    R"j("renewal_checks":{"interval_minutes":720,"certificates":6,"windows":1},)j"
    R"j("store_purge":{"enabled":false,"interval_hours":24,"retain_days":7,)j"
    R"j("retain_generations":1,"pending":1,"supported":true,"last":"2026-03-01T12:30:00Z"},)j"
    R"j("post_install_recheck":true},"crl_monitors":[{"id":"crl-1","origin":"agent",)j"
    R"j("source":"/srv/ca.crl","label":"\u003cca\u003e \u0026 co","enabled":true,)j"
    R"j("revoked_count":0},{"id":"crl-2","origin":"agent","source":"https://ca.example/x.crl",)j"
    R"j("enabled":false,"revoked_count":0}],"branding":{"effective":null,)j"
    R"j("status":"disconnected","checked_at":"0001-01-01T00:00:00Z","override":false},)j"
    R"j("private_ca":{"status":"unknown","available":false,"cas":[]},)j"
    R"j("platform_acme_accounts":{"status":"unknown","auto_sync":false,"listed":0,"synced":0},)j"
    R"j("dashboard_assignments":{"status":"unknown","supported":false,"live":0,)j"
    R"j("awaiting_approval":0,"pending_reports":0,"assignments":[]},"version":"1.4.0",)j"
    R"j("os":"windows","architecture":"amd64","registration_mode":"api-key-compatibility",)j"
    R"j("api_configured":true,"credential_present":false,"credential_unreadable":false,)j"
    R"j("credential_rejected":true,"approval_pending":true,"enrollment_required":true,)j"
    R"j("enrollment_pending":true,"unregister_pending":false,)j"
    R"j("api_base":"https://platform.example.com","revision":12,"certificates":[{"id":"web",)j"
    R"j("generation":"gen-web","policy_hash":"","phase":"issued","key_ref":"",)j"
    R"j("certificate_file":"cert-web-1.pem","facts":{"subject":"web \u003c\u2028\u003e \u0026 )j"
    R"j(\ufffd","sans":["web.example.com","www.example.com"],"issuer":"","thumbprint":"",)j"
    R"j("sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)j"
    R"j("not_before":"2026-02-20T10:00:00Z","not_after":"2026-05-21T10:00:00Z","source":"",)j"
    R"j("location":""},"previous_thumbprint":"BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB",)j"
    R"j("previous_issued":{"generation":"gen-web-0","key_ref":"",)j"
    R"j("certificate_file":"cert-web-0.pem","facts":{"subject":"","sans":null,"issuer":"",)j"
    R"j("thumbprint":"","sha256":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb)j"
    R"j(bbbb","not_before":"0001-01-01T00:00:00Z","not_after":"0001-01-01T00:00:00Z",)j"
    R"j("source":"","location":""},"next_renewal":"2026-03-01T10:00:00Z"},)j"
    R"j("next_renewal":"2026-04-21T10:00:00Z","next_attempt":"0001-01-01T00:00:00Z",)j"
    R"j("attempts":0,"updated_at":"2026-03-02T09:00:00Z","renewal_basis":"ari",)j"
    R"j("ari":{"window_start":"2026-03-03T10:00:00Z","window_end":"2026-03-04T10:00:00Z",)j"
    R"j("selected_at":"2026-03-03T16:00:00Z"}},{"id":"api","phase":"state-error",)j"
    R"j("error":"Stored certificate state is unreadable"},{"id":"mail","generation":"",)j"
    R"j("policy_hash":"","phase":"validating","key_ref":"",)j"
    R"j("next_renewal":"0001-01-01T00:00:00Z","next_attempt":"2026-03-02T10:01:30Z",)j"
    R"j("attempts":2,"error":"HTTP-01 is no longer supported (removed in Agent 1.5.0); delegat)j"
    R"j(e DNS-01 for these names and remove the challenge setting",)j"
    R"j("updated_at":"0001-01-01T00:00:00Z"},{"id":"ftp","generation":"","policy_hash":"",)j"
    R"j("phase":"failed","key_ref":"","policy_rejected":true,)j"
    R"j("next_renewal":"0001-01-01T00:00:00Z","next_attempt":"0001-01-01T00:00:00Z",)j"
    R"j("attempts":0,"updated_at":"0001-01-01T00:00:00Z",)j"
    R"j("error":"HTTP-01 is no longer supported (removed in Agent 1.5.0); delegate DNS-01 for )j"
    R"j(these names and remove the challenge setting"},{"id":"new","generation":"",)j"
    R"j("policy_hash":"","phase":"configured","key_ref":"",)j"
    R"j("next_renewal":"0001-01-01T00:00:00Z","next_attempt":"0001-01-01T00:00:00Z",)j"
    R"j("attempts":0,"updated_at":"0001-01-01T00:00:00Z"},{"id":"old","generation":"gen-old",)j"
    R"j("policy_hash":"","phase":"issued","key_ref":"","certificate_file":"cert-old-1.pem",)j"
    R"j("facts":{"subject":"","sans":null,"issuer":"","thumbprint":"",)j"
    R"j("sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)j"
    R"j("not_before":"2025-12-12T10:00:00Z","not_after":"2026-03-12T10:00:00Z","source":"",)j"
    R"j("location":""},"next_renewal":"2026-02-10T10:00:00Z",)j"
    R"j("next_attempt":"0001-01-01T00:00:00Z","attempts":0,)j"
    R"j("updated_at":"0001-01-01T00:00:00Z","renewal_basis":"lifetime"}],)j"
    R"j("state":{"deliveries":{"web":{"generation":"gen-web","target_hash":"hash-1",)j"
    R"j("phase":"deferred","attempts":0,"next_attempt":"0001-01-01T00:00:00Z",)j"
    R"j("thumbprint":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",)j"
    R"j("deferred_until":"2026-03-02T16:00:00Z","window_source":"deployment"}},)j"
    R"j("events":[{"at":"2026-03-01T12:30:00Z","type":"job-queued","resource":"web",)j"
    R"j("job_id":"j","message":"queued"}],"jobs":[{"id":"ffffffffffffffffffffffffffffffff",)j"
    R"j("command":"scan","revision":4,"phase":"completed","queued_at":"2026-03-01T12:30:00Z",)j"
    R"j("started_at":"2026-03-01T12:30:00Z","completed_at":"2026-03-01T12:30:00Z",)j"
    R"j("discovery_groups":[{"key":"k","source":"tls","monitor_id":"m","target":"host:443",)j"
    R"j("certificates":1,"errors":1,"details":"refused"}]}],"inventory":[{"source":"file",)j"
    R"j("certificate":{"subject":"cn","sans":null,"issuer":"","thumbprint":"","sha256":"",)j"
    R"j("not_before":"0001-01-01T00:00:00Z","not_after":"0001-01-01T00:00:00Z","source":"",)j"
    R"j("location":""},"location":"/srv/a.pem","trusted":true,)j"
    R"j("observed_at":"2026-03-01T12:30:00Z"}],"outbox":null,)j"
    R"j("ignored_policy":{"refreshed_at":"0001-01-01T00:00:00Z",)j"
    R"j("next_attempt":"0001-01-01T00:00:00Z"},"next_scan":"2026-03-01T12:30:00Z",)j"
    R"j("last_scan":"0001-01-01T00:00:00Z","next_managed_scan":"0001-01-01T00:00:00Z",)j"
    R"j("last_managed_scan":"0001-01-01T00:00:00Z",)j"
    R"j("next_renewal_check":"0001-01-01T00:00:00Z",)j"
    R"j("last_renewal_check":"0001-01-01T00:00:00Z","next_store_purge":"0001-01-01T00:00:00Z",)j"
    R"j("last_store_purge":"2026-03-01T12:30:00Z","store_predecessors":[{"renewal_id":"web",)j"
    R"j("store":"My","thumbprint":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",)j"
    R"j("superseded_by":"BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB",)j"
    R"j("superseded_at":"2026-03-01T12:30:00Z"}],)j"
    R"j("managed_endpoints":{"0b9e6c1a-55d2-4f0e-9a43-7c1d2e3f4a5b":{"hostname":"host",)j"
    R"j("port":443,"label":"label","last_seen":"2026-03-01T12:30:00Z"}},)j"
    R"j("last_checkin":"2026-03-01T12:30:00Z","reporting_error":"late",)j"
    R"j("update":{"current_version":"1.4.0","update_available":false,)j"
    R"j("last_checked":"0001-01-01T00:00:00Z","next_check":"0001-01-01T00:00:00Z",)j"
    R"j("checking":false,"install_started":"0001-01-01T00:00:00Z","installer_pid":7},)j"
    R"j("workflow_runs":{"run-1":{"workflow_id":"wf","version":0,"status":"succeeded",)j"
    R"j("dry_run":false,"started_at":"0001-01-01T00:00:00Z","ended_at":"0001-01-01T00:00:00Z",)j"
    R"j("steps":[{"id":"s1","action":"file.write","status":"",)j"
    R"j("started_at":"0001-01-01T00:00:00Z","completed_at":"0001-01-01T00:00:00Z",)j"
    R"j("attempts":0,"outputs":{"path":"/srv/a"}}]}},)j"
    R"j("renewal_checks":{"web":{"at":"2026-03-01T12:30:00Z","decision":"due",)j"
    R"j("next_renewal":"2026-03-01T12:30:00Z","next_attempt":"2026-03-01T12:30:00Z"}},)j"
    R"j("legacy_unowned_reporting":true,"credential_rejected":{"at":"2026-03-01T12:30:00Z",)j"
    R"j("status":401,"route":"checkins"},"approval_pending_since":"2026-03-01T12:30:00Z"},)j"
    R"j("update":{"current_version":"1.4.0","update_available":false,)j"
    R"j("last_checked":"0001-01-01T00:00:00Z","next_check":"0001-01-01T00:00:00Z",)j"
    R"j("checking":false,"install_started":"0001-01-01T00:00:00Z","installer_pid":7},)j"
    R"j("renewal_window":{"configured":true,"active":false,"timezone":"UTC +00:00",)j"
    R"j("next":"2026-03-08T01:00:00Z"},"pending_reports":2,"restart_required":false,)j"
    R"j("config_lock":{"locked":true,"since":"2026-03-02T09:00:00Z","by":"root",)j"
    R"j("reason":"change \"freeze\"","error":""},"update_auto_install":{"available":true,)j"
    R"j("detail":""},"remote_credentials":{"accepted":false,"sealing_key":null}}})j";

// Fixture whose SetUp arranges the configuration, the issuance states, the persisted state and the
// lock file behind kStatusAnswerWant. The fixture clock stands at 2026-03-02T10:00:00Z, and nearly
// every time set here is an offset from it: Now() plus 90 seconds becomes "2026-03-02T10:01:30Z"
// in the expected text. Changing an offset, a certificate or the order of certificates therefore
// means changing the expected bytes as well.
class StatusAnswerTest : public testing::RenewalFixture {
 protected:
  void SetUp() override {
    RenewalFixture::SetUp();
    // "mail" and "ftp" both carry the HTTP-01 challenge that ChallengeUnsupported refuses. They
    // differ in whether their issuance state has an error of its own, and that decides where the
    // refusal text lands in the row.
    config::Certificate mail = testing::Cert("mail");
    config::Challenge http01;
    http01.type = "http-01";
    mail.challenge = http01;
    config::Certificate ftp = testing::Cert("ftp");
    ftp.challenge = http01;
    // Rows are written in configuration order, so this list fixes the order in the answer: web,
    // api, mail, ftp, new, old. Nothing is stored below for "new", and its row shows the phase
    // "configured" with zero times.
    config::Config c = testing::ConfigWith({testing::Cert("web"), testing::Cert("api"), mail, ftp,
                                            testing::Cert("new"), testing::Cert("old")});
    c.api_base = config::fixtures::kPlatformAPI;
    c.revision = 12;
    // The notes come out as "label". The first one needs escaping of <, > and &, while the empty
    // one leaves the key out of the second row. The disabled monitor still gets a row and still
    // counts in the schedule's "crls":2.
    c.crl_monitors = {
        {.id = "crl-1", .source = "/srv/ca.crl", .notes = "<ca> & co", .enabled = true},
        {.id = "crl-2", .source = "https://ca.example/x.crl", .notes = "", .enabled = false}};
    // 2 March 2026 is a Monday, so this Sunday window is closed at the fixture time: the answer
    // has "active":false and "next" at 2026-03-08T01:00:00Z. No zone is configured, hence the
    // times are UTC.
    config::RenewalWindow window;
    window.day = "sunday";
    window.start = "01:00";
    window.end = "03:00";
    c.renewal_windows = {window};

    // Issued ten days before Now(), which gives not_before 2026-02-20, not_after 2026-05-21 and
    // next_renewal 2026-04-21 in the expected row.
    acmeengine::State web = testing::IssuedState("web", Now().Add(-24h * 10));
    // The CSR, the key reference and the certificate body must not reach the answer. The expected
    // row has an empty "key_ref" and no member for the other two, so a leak of one of them changes
    // the bytes.
    web.CSR = {1, 2, 3};
    web.KeyRef = "certificate:web:secret-key";
    web.Facts->CertificateB64 = "MIIB";
    web.Facts->Subject = "web <\u2028> & \xff";
    web.Facts->SANs = {"web.example.com", "www.example.com"};
    // The previous issuance is nested in the row as "previous_issued" and goes through the same
    // trimming: its key reference is blanked, and its CSR and certificate body are left out.
    acmeengine::IssuedRecord previous;
    previous.Generation = "gen-web-0";
    previous.KeyRef = "certificate:web:old-key";
    previous.CSR = {4, 5};
    previous.CertificateFile = "cert-web-0.pem";
    // Facts is optional, so it is given a value before its fields are set. Its untouched fields
    // show as empty strings, zero times and a null "sans", in contrast to the filled list of the
    // current issuance.
    previous.Facts = certificates::Facts{};
    previous.Facts->CertificateB64 = "MIIA";
    previous.Facts->SHA256 = std::string(64, 'b');
    previous.NextRenewal = Now().Add(-24h);
    web.Previous = previous;
    web.PreviousThumbprint = std::string(40, 'B');
    web.UpdatedAt = Now().Add(-1h);
    issuance_->states["web"] = web;
    // This renewal information turns the row's "renewal_basis" into "ari" and adds the "ari"
    // object with the window and the selected time. "old" is issued too but has no such entry, so
    // its basis is "lifetime".
    issuance_->infos["web"] =
        testing::WindowFor(web, Now().Add(24h), Now().Add(48h), Now().Add(30h), true);
    // Loading "api" fails, which yields the short row of id, phase and error; the rows after it
    // are still written.
    issuance_->unreadable = {"api"};
    acmeengine::State mail_state = testing::StateIn("mail", "validating");
    mail_state.Attempts = 2;
    // This text never shows. The row's "error" callback writes the refusal in its place, so for
    // "mail" the refusal sits between "attempts" and "updated_at".
    mail_state.Error = "ACME validating failed: <dns> & more\u2028 \xff";
    mail_state.NextAttempt = Now().Add(90s);
    issuance_->states["mail"] = mail_state;
    // No Error is set here. The state's members then have no "error" key to replace, and the
    // refusal is appended after "updated_at", the last of them.
    acmeengine::State ftp_state = testing::StateIn("ftp", "failed");
    ftp_state.PolicyRejected = true;
    issuance_->states["ftp"] = ftp_state;
    // Issued eighty days ago: next_renewal, 2026-02-10, already lies in the past while not_after,
    // 2026-03-12, does not. The row shows the past time as it is.
    issuance_->states["old"] = testing::IssuedState("old", Now().Add(-24h * 80));

    {
      // The configuration, the state and the deferrals are guarded by mu. The block ends before a
      // status call is made, because StatusText takes mu itself.
      std::lock_guard lock(agent_->mu);
      AgentTestAccess::config(*agent_) = c;
      AgentTestAccess::state(*agent_) = testing::FullState();
      // The stored delivery has to differ from the deferral below, or statusStateCopy would keep
      // the stored record. With "gen-web-0" here and "gen-web" both issued and deferred, the
      // deferral is shown, and only the thumbprint is carried over from this record.
      AgentTestAccess::state(*agent_).deliveries["web"].generation = "gen-web-0";
      DeploymentDeferral& deferral = agent_->deploymentDeferrals["web"];
      deferral.generation = "gen-web";
      deferral.target_hash = "hash-1";
      deferral.deferred_until = Now().Add(6h);
      deferral.window_source = "deployment";
    }
    // The lock file goes to the path the agent reads, and it is written before the first status
    // call because that call's reading is cached for five seconds. The quotes in the reason check
    // escaping inside "config_lock".
    auto locked = configlock::writer::Lock(agent_->configLockCache.path, "change \"freeze\"",
                                           base::Time::Date(2026, 3, 2, 9, 0, 0));
    // A fatal failure in SetUp makes gtest skip the test body, so the bytes are not compared
    // without a held lock.
    ASSERT_TRUE(locked) << locked.error().message();
    locked_by_ = locked->locked_by;
  }

  // Sends the request through the agent's command handling and encodes the reply as it goes to a
  // caller. That is why the expected text starts with the "ok" and "data" envelope rather than
  // with the document itself.
  std::string Answer() {
    return ipc::EncodeResponse(
        agent_->Handle(base::Context::Background(), ipc::Request{1, "status", {}}));
  }
  // The expected answer with the account that holds the lock (the one running the test).
  std::string Want() const {
    std::string want = kStatusAnswerWant;
    // The opening quote is part of the search text, so a longer key that ends in by, such as
    // "superseded_by", cannot match.
    const std::string root = R"("by":"root")";
    std::string by = R"("by":)";
    // The account name is quoted by the JSON writer rather than pasted in, since it may hold
    // characters that need escaping, such as the backslash in a Windows domain account.
    base::json::AppendQuoted(by, locked_by_);
    // If the expected text no longer held this member, find would return npos and replace would
    // throw std::out_of_range, so the test cannot go on with an unpatched text.
    want.replace(want.find(root), root.size(), by);
    return want;
  }

  // The account the lock writer recorded. It depends on who runs the test, so SetUp keeps it for
  // Want().
  std::string locked_by_;
};

TEST_F(StatusAnswerTest, BytesOfAFullAnswer) {
  // The clock is not advanced between the two calls, so times cannot make them differ. What does
  // change is last_status_bytes: the second answer is written into a buffer reserved from the size
  // of the first, which must not affect its text.
  const std::string got = Answer();
  EXPECT_EQ(got, Want());
  // A second call answers the same bytes (nothing of the first is reused in its place).
  EXPECT_EQ(Answer(), got);
}

}  // namespace
}  // namespace corvane::agent
