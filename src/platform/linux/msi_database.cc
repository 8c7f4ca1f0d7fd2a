#include "platform/msi_database.h"

#include <fmt/format.h>
#include <libmsi.h>

#include "platform/linux/shared_library.h"

namespace corvane::platform {
namespace {

// libmsi and the GLib calls its objects need, resolved when the first database is opened: only the
// installer check reads installer databases, and libmsi brings GLib, GIO, libgsf and libxml2.
struct MsiApi {
  decltype(&::libmsi_database_new) database_new;
  decltype(&::libmsi_query_new) query_new;
  decltype(&::libmsi_query_execute) query_execute;
  decltype(&::libmsi_query_fetch) query_fetch;
  decltype(&::libmsi_query_close) query_close;
  decltype(&::libmsi_record_get_string) record_get_string;
  decltype(&::libmsi_summary_info_new) summary_info_new;
  decltype(&::libmsi_summary_info_get_string) summary_info_get_string;
  decltype(&::g_error_free) error_free;
  decltype(&::g_object_unref) object_unref;
  decltype(&::g_free) free;
};

base::Result<MsiApi> ResolveMsi() {
  auto lib = host::SharedLibrary::Open("libmsi.so.0");
  if (!lib) return base::Fail(lib.error());
  MsiApi api{};
  using L = host::SharedLibrary;
  auto ok = lib->ResolveAll(
      {L::Bind("libmsi_database_new", api.database_new), L::Bind("libmsi_query_new", api.query_new),
       L::Bind("libmsi_query_execute", api.query_execute),
       L::Bind("libmsi_query_fetch", api.query_fetch),
       L::Bind("libmsi_query_close", api.query_close),
       L::Bind("libmsi_record_get_string", api.record_get_string),
       L::Bind("libmsi_summary_info_new", api.summary_info_new),
       L::Bind("libmsi_summary_info_get_string", api.summary_info_get_string),
       L::Bind("g_error_free", api.error_free), L::Bind("g_object_unref", api.object_unref),
       L::Bind("g_free", api.free)});
  if (!ok) return base::Fail(ok.error());
  return api;
}

// Loaded once per process; a failed load is kept too, so a host without the library answers
// every open with the same error.
const base::Result<MsiApi>& LoadMsi() {
  static const base::Result<MsiApi> api = ResolveMsi();
  return api;
}

// Only code that holds an open database calls this, so the load has succeeded.
const MsiApi& Msi() { return *LoadMsi(); }

// The installer engine's code of a failure: libmsi reports Windows Installer result codes in its
// errors; a failure without one counts as ERROR_FUNCTION_FAILED (1627).
constexpr int kFunctionFailed = 1627;

base::Error MsiFailure(std::string_view what, GError* err) {
  const int code = err != nullptr && err->code != 0 ? err->code : kFunctionFailed;
  std::string message = fmt::format("{}: {}", what, err != nullptr ? err->message : "failed");
  if (err != nullptr) Msi().error_free(err);
  return base::Error::WithPayload(std::move(message), MsiStatus{code});
}

template <class T>
struct GObjectUnref {
  void operator()(T* p) const {
    if (p != nullptr) Msi().object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref<T>>;

}  // namespace

struct MsiDatabase::Impl {
  GPtr<LibmsiDatabase> db;
};

MsiDatabase::MsiDatabase(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MsiDatabase::MsiDatabase(MsiDatabase&&) noexcept = default;
MsiDatabase& MsiDatabase::operator=(MsiDatabase&&) noexcept = default;
MsiDatabase::~MsiDatabase() = default;

base::Result<MsiDatabase> MsiDatabase::OpenReadOnly(std::string_view path) {
  if (!LoadMsi()) {
    return base::Fail(base::Error::WithPayload(
        fmt::format("open installer database: {}", LoadMsi().error().message()),
        MsiStatus{kFunctionFailed}));
  }
  GError* err = nullptr;
  const std::string p(path);
  LibmsiDatabase* db = Msi().database_new(p.c_str(), LIBMSI_DB_FLAGS_READONLY, nullptr, &err);
  if (db == nullptr) return base::Fail(MsiFailure("open installer database", err));
  if (err != nullptr) Msi().error_free(err);
  auto impl = std::make_unique<Impl>();
  impl->db.reset(db);
  return MsiDatabase(std::move(impl));
}

base::Result<std::optional<std::string>> MsiDatabase::Property(std::string_view name) {
  const std::string sql =
      fmt::format("SELECT `Value` FROM `Property` WHERE `Property` = '{}'", name);
  GError* err = nullptr;
  GPtr<LibmsiQuery> query(Msi().query_new(impl_->db.get(), sql.c_str(), &err));
  if (!query) return base::Fail(MsiFailure("open installer database view", err));
  if (!Msi().query_execute(query.get(), nullptr, &err)) {
    return base::Fail(MsiFailure("run installer database view", err));
  }
  GPtr<LibmsiRecord> record(Msi().query_fetch(query.get(), &err));
  if (err != nullptr) Msi().error_free(err);
  if (!record) return std::optional<std::string>();
  gchar* value = Msi().record_get_string(record.get(), 1);
  if (value == nullptr) return base::Fail(MsiFailure("read installer property", nullptr));
  std::string out(value);
  Msi().free(value);
  (void)Msi().query_close(query.get(), nullptr);
  return std::optional<std::string>(std::move(out));
}

base::Result<std::string> MsiDatabase::PackageCode() {
  GError* err = nullptr;
  GPtr<LibmsiSummaryInfo> info(Msi().summary_info_new(impl_->db.get(), 0, &err));
  if (!info) return base::Fail(MsiFailure("open installer summary", err));
  const gchar* value = Msi().summary_info_get_string(info.get(), LIBMSI_PROPERTY_UUID, &err);
  if (value == nullptr) return base::Fail(MsiFailure("read installer package code", err));
  if (err != nullptr) Msi().error_free(err);
  return std::string(value);
}

}  // namespace corvane::platform
