// Certificate, instructions and the zip of a verified export.
#include "verified_export/package.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "backup/backup_dir.h"
#include "backup/open_device.h"
#include "util/atomic_file.h"
#include "util/threads.h"
#include "verified_export/pdf.h"
#include "zip/zip.h"

namespace qv::verified_export {
namespace {

namespace fs = std::filesystem;

// Drawing calls report nothing, so only creating and finishing the PDF can fail here.
// `timestamped` must say whether manifest.json.tsr lies in the work folder, since the text names
// that file.
Status<> write_certificate(const BuiltPackage& package, bool timestamped, const std::string& tsa_name,
                           const fs::path& path) {
  QV_TRY_ASSIGN(Pdf pdf, Pdf::create(path, "Quillvault: Certificate",
                                     "Quillvault: Certificate of Verifiable Export"));
  pdf.line("Certificate of Verifiable Export", true);
  pdf.gap();
  pdf.wrapped("This package is tamper-evident and independently verifiable. Every file is listed with its "
              "SHA-256 hash in manifest.json; re-hashing any file confirms it is unaltered. It is NOT a "
              "claim of legal admissibility or of message truth.",
              0);
  pdf.gap();
  // A row's line feed starts a new line in the PDF, and a character the font encoding lacks is
  // shown by its code point, as in "<U+6587>".
  for (const auto& [label, value] : package.certificate_rows) pdf.wrapped(label + ": " + value, 0);
  pdf.gap();
  pdf.line("Manifest digest (SHA-256):", true);
  pdf.wrapped(package.manifest_sha256, 2);
  pdf.gap();
  pdf.wrapped(timestamped ? "Trusted timestamp: attested by " + tsa_name +
                                " (RFC 3161). See manifest.json.tsr."
                          : "No trusted timestamp (offline or unavailable): integrity is verifiable, "
                            "but the time is attested only by this computer's clock.",
              0);
  pdf.gap();
  pdf.line("How to verify (standard tools, no Quillvault needed):", true);
  pdf.wrapped("1. Re-hash the files:  shasum -a 256 transcript.pdf conversation.json attachments/*", 2);
  pdf.wrapped("   Compare each digest to the matching sha256 in manifest.json.", 2);
  pdf.wrapped("2. Check the manifest:  shasum -a 256 manifest.json", 2);
  pdf.wrapped("   Compare to the digest above.", 2);
  if (timestamped) {
    pdf.wrapped("3. Check the time:  openssl ts -verify -in manifest.json.tsr -data manifest.json "
                "-CAfile <tsa-chain>",
                2);
  }
  // Writes the last page, the page tree and the cross-reference table, then closes the file; a
  // write error kept since `create` surfaces here. The returned size and digest are dropped: the
  // certificate quotes the manifest's digest, so the manifest cannot in turn hold the
  // certificate's.
  QV_TRY(pdf.finish());
  return ok();
}

// Path order by components, each compared byte by byte.
bool component_less(const fs::path& a, const fs::path& b) {
  // Differs from comparing whole strings where a name continues with a byte below '/'. For "a/b"
  // and "a.txt", plain strings put "a.txt" first ('.' is 0x2E, '/' is 0x2F); here "a" is a prefix
  // of "a.txt", so the folder's file comes first.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](const fs::path& x, const fs::path& y) {
                                        return x.native() < y.native();
                                      });
}

}  // namespace

std::string verify_instructions(const std::string& manifest_sha256, bool timestamped) {
  std::string t;
  t += "HOW TO VERIFY THIS EXPORT (standard tools, no Quillvault required)\n";
  t += std::string(65, '=') + "\n\n";
  t += "Integrity - confirm no file was altered:\n";
  t += "  shasum -a 256 transcript.pdf conversation.json attachments/*\n";
  t += "  Compare each digest to the \"sha256\" for that path in manifest.json.\n\n";
  t += "Manifest - confirm the manifest itself is intact:\n";
  t += "  shasum -a 256 manifest.json\n";
  t += "  Expected: " + manifest_sha256 + "\n\n";
  // The certificate makes the same choice from the same flag, so both texts agree on whether
  // manifest.json.tsr is there.
  if (timestamped) {
    t += "Time - confirm when this existed (RFC 3161 trusted timestamp):\n";
    t += "  openssl ts -verify -in manifest.json.tsr -data manifest.json -CAfile <tsa-chain.pem>\n";
    t += "  A valid reply prints the attested UTC time.\n\n";
  } else {
    t += "Time - no trusted timestamp is included (was offline/unavailable at export).\n";
    t += "  Integrity is still fully verifiable; only the time is unattested.\n\n";
  }
  t += "This package is tamper-evident and independently verifiable. It is NOT a\n";
  t += "claim of legal admissibility or of the truth of the messages.\n";
  return t;
}

// Paths are appended in the order the system lists them, which is unspecified, and each starts
// with `folder`; callers that need an order must sort. A listing that breaks off keeps the entries
// found before the error.
void collect_files(const fs::path& folder, std::vector<fs::path>& files) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // Looks at the entry itself, not at a link's target, so a link is neither a folder nor a
    // regular file here and is left out. This also keeps the recursion from looping through a link
    // to a parent folder.
    auto status = it->symlink_status(type_ec);
    if (type_ec) continue;
    if (fs::is_directory(status)) {
      collect_files(it->path(), files);
    } else if (fs::is_regular_file(status)) {
      files.push_back(it->path());
    }
  }
}

// Both texts are written before the folder is listed, so they go into the zip too. Prepared
// entries are moved out of `package` on the way, so it cannot be finalized a second time with
// them.
Status<> finalize_package(BuiltPackage& package, bool timestamped, const std::string& tsa_name,
                          const fs::path& dest) {
  const fs::path& work = package.work_folder.path();
  QV_TRY(write_certificate(package, timestamped, tsa_name, work / "certificate.pdf"));
  QV_TRY(
      write_hashed(work / "VERIFY.txt", verify_instructions(package.manifest_sha256, timestamped)));

  std::vector<fs::path> files;
  collect_files(work, files);
  // Sorting by the path relative to the work folder makes the order of entries independent of the
  // listing and of where the work folder lies.
  std::sort(files.begin(), files.end(), [&](const fs::path& a, const fs::path& b) {
    return component_less(a.lexically_relative(work), b.lexically_relative(work));
  });
  // A package must hold every file its manifest lists; one the listing could not see (an
  // unreadable folder) fails the export rather than leaving a package that cannot verify.
  std::set<std::string> present;
  // Forward slashes, the form in which an artifact's path must be spelled to be found. The check
  // goes one way: files the artifacts do not name, such as VERIFY.txt, are zipped as well.
  for (const auto& f : files) present.insert(f.lexically_relative(work).generic_string());
  for (const auto& a : package.artifacts) {
    if (!present.count(a.path)) return fail("Unable to read " + a.path + " for the package.");
  }

  QV_TRY_ASSIGN(auto writer,
                zip::Writer::create(dest, zip::dos_time(std::chrono::system_clock::now())));
  // Deflate is most of the zip's time: files are cut in pieces of 1 MiB so that one large file
  // keeps every thread busy, and an entry compressed while its file was made goes in as it is.
  const unsigned threads = std::clamp(util::usable_cores(), 2u, 8u);
  // The run of files, in path order, still waiting to be compressed from disk.
  std::vector<zip::Writer::FileSource> sources;
  for (const auto& f : files) {
    std::string name = zip::entry_name_for(f.lexically_relative(work).native());
    // Looked up by the zip entry name, so a prepared entry is used only if its key is spelled
    // exactly as `entry_name_for` gives it.
    auto prepared = package.prepared_entries.find(name);
    if (prepared == package.prepared_entries.end()) {
      sources.push_back({std::move(name), f});
      continue;
    }
    // The waiting files sort before this entry, so they must be written first. With a, b, c, d and
    // only c prepared, the calls are `add_files` for a and b, `add` for c, then `add_files` for d
    // after the loop.
    QV_TRY(writer.add_files(sources, threads, std::size_t{1} << 20));
    // Without this the next `add_files` would put the same files in again.
    sources.clear();
    QV_TRY(writer.add(std::move(prepared->second)));
    package.prepared_entries.erase(prepared);
  }
  // Files sorted after the last prepared entry, or all of them when none was prepared; the list
  // may be empty.
  QV_TRY(writer.add_files(sources, threads, std::size_t{1} << 20));
  return writer.finish();
}

}  // namespace qv::verified_export

namespace qv::verified_export {

json::Json to_json(const VerifiedExportResult& r) {
  json::Json out = json::Json::object();
  out["path"] = r.path;
  out["message_count"] = r.message_count;
  out["conversation_count"] = r.conversation_count;
  out["manifest_sha256"] = r.manifest_sha256;
  out["timestamped"] = r.timestamped;
  return out;
}

// The order of steps matters: the content yields the manifest digest, the time-stamp request is
// made from that digest, and the token must be in the work folder before `finalize_package` lists
// it. The resulting flag then feeds the certificate, VERIFY.txt and the reply alike.
Result<VerifiedExportResult> export_package(const std::filesystem::path& backup_folder,
                                            const backup::OpenBackup& backup,
                                            const ExportRequest& request, const TsaConfig& tsa,
                                            const std::string& dest) {
  // Before the content and the time-stamp authority, which may take long, to fail on a wrong
  // destination.
  QV_TRY(util::check_replaceable(dest));
  QV_TRY_ASSIGN(auto package, build_package_content(backup_folder, backup, request));
  // Kept after sending, because the reply is checked against this same request.
  std::string query = timestamp_request_der(package.manifest_digest);
  bool timestamped = false;
  // Without a time-stamp the package is still whole; why there is none is not shown.
  if (auto reply = fetch_timestamp_token(tsa, query); reply && accept_timestamp_reply(*reply, query)) {
    auto token = package.work_folder.path() / "manifest.json.tsr";
    // A token that cannot be written does not fail the export; the package goes on as one without
    // a time-stamp.
    timestamped = write_hashed(token, *reply).ok();
    std::error_code ec;
    // A partly written token would otherwise be zipped with the rest, beside a certificate that
    // says there is none.
    if (!timestamped) std::filesystem::remove(token, ec);
  }
  QV_TRY(finalize_package(package, timestamped, tsa.name, dest));
  // The values follow the field order of `VerifiedExportResult`. The two counts have the same
  // type, so swapping those fields would still compile and exchange them silently.
  return VerifiedExportResult{dest, package.message_count, package.conversation_count,
                              package.manifest_sha256, timestamped};
}

}  // namespace qv::verified_export

namespace qv::verified_export {

// The same `request.id` selects both the folder and the opened backup, so the two belong together.
// `opened` is passed on by reference and lives until the export has returned.
Result<VerifiedExportResult> create_verified_export(backup::BackupKeys& keys, const ExportRequest& request,
                                                    const TsaConfig& tsa, const std::string& dest) {
  QV_TRY_ASSIGN(auto folder, backup::device_backup_dir(request.id));
  QV_TRY_ASSIGN(auto opened, backup::open_device(keys, request.id));
  return export_package(folder, opened, request, tsa, dest);
}

}  // namespace qv::verified_export
