// One run's messages: open the planned files, send them, record what the
// server accepted, handle it.
#include "run/mailing.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "base/quoted.h"
#include "run/attachments.h"
#include "base/stop_signal.h"
#include "run/exit_status.h"
#include "run/joined_path.h"
#include "run/message_identity.h"
#include "run/private_names.h"
#include "run/sent_entry.h"

namespace larkpost::run {

smtp::Mail mailFor(const smtp::Mail& mail, size_t k, size_t n) {
  smtp::Mail numbered = mail;
  if (n > 1) numbered.Subject += fmt::format("{}({}/{})", mail.Subject.empty() ? "" : " ", k, n);
  return numbered;
}

const char* nameArena::add(std::string_view name) {
  const size_t need = name.size() + 1;
  if (need > room_) {
    // A name longer than a block gets a block of its own.
    room_ = std::max(need, kBlock);
    blocks_.push_back(std::make_unique<char[]>(room_));
    next_ = blocks_.back().get();
  }
  char* kept = next_;
  std::copy(name.begin(), name.end(), kept);
  kept[name.size()] = '\0';
  next_ += need;
  room_ -= need;
  return kept;
}

void candidateList::reserve(size_t count) {
  list_.reserve(count);
  if (packed_) measures_.reserve(count);
}

void candidateList::add(std::string_view name, const fileState& opened,
                        const zip::Measure& measure) {
  list_.emplace_back(names_.add(name), opened);
  if (packed_) measures_.push_back(measure);
}

const zip::Measure& candidateList::packedOf(const candidate& c) const {
  static const zip::Measure kNone{};
  if (!packed_) return kNone;
  return measures_[static_cast<size_t>(&c - list_.data())];
}

const candidate& candidateList::of(const sourceFile& file) const {
  // The state is a candidate's first member, and the list one array.
  static_assert(std::is_standard_layout_v<candidate> && offsetof(candidate, state) == 0);
  const auto* at = reinterpret_cast<const char*>(&file.opened());
  const auto* first = reinterpret_cast<const char*>(list_.data());
  return list_[static_cast<size_t>(at - first) / sizeof(candidate)];
}

std::vector<sourceFile> mailing::openPlanned(const candidateList& found,
                                             std::span<const size_t> planned) {
  std::vector<sourceFile> files;
  files.reserve(planned.size());
  for (size_t i : planned) {
    const candidate* c = &found[i];
    base::Result<sourceFile> file = sourceFile::OpenIn(folder_fd_, c->name, config_.Files.Source);
    if (!file.ok()) {
      (void)log_.Errorf("Could not open source file {}: {}", base::quoted(c->name),
                        file.error().message());
      incomplete_ = true;
      continue;
    }
    if (!c->isStill(file->opened())) {
      // Its message was measured with the file as it was; it goes whole in
      // a later run.
      (void)log_.Debugf(
          "main.app.run: Source file {} changed since it was listed; left for a later run",
          base::quoted(c->name));
      continue;
    }
    // The candidate keeps the same state for the whole run.
    file->ShareState(c->state);
    files.push_back(std::move(file).value());
  }
  return files;
}

messageOutcome mailing::sendMessage(size_t k, size_t n, const candidateList& found,
                                    std::span<const size_t> planned, uint64_t size) {
  if (base::StopSignal() != 0) return messageOutcome::kStopped;
  std::vector<sourceFile> files = openPlanned(found, planned);
  if (files.empty() && !planned.empty()) return messageOutcome::kSent;
  if (n > 1) {
    (void)log_.Debugf("main.app.run: Sending message {} of {}: {} {}, {} bytes", k, n,
                      files.size(), files.size() == 1 ? "file" : "files", size);
  }
  smtp::Mail mail = mailFor(config_.Mail, k, n);
  // A re-send of exactly these files (after a verdict that never came)
  // repeats the Message-ID, so a receiver can drop the duplicate; it is
  // taken without the "(k/n)" of the subject, since a re-send by a later
  // run may split the files that are left into fewer messages. A message
  // without files, a daily "nothing today", must never look like a re-send.
  if (record_ != nullptr && !files.empty()) {
    std::vector<carriedFile> carried;
    carried.reserve(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
      carried.push_back({found.of(files[i]).name, &files[i].opened()});
    }
    mail.MessageIdentity = messageIdentity(config_.Mail, carried);
  }
  std::string archive;
  if (config_.Files.compression() == config::Compression::kZipPerMessage) {
    if (!archive_dates_) archive_dates_ = dateTable(base::ToLocal(clock_()));
    archive = archiveName(config_.Files.ArchiveName, *archive_dates_, k, n);
  }
  const messageAttachments attachments(config_.Files, files, found, std::move(archive), log_);
  base::Status sent = conn_->Send(mail, attachments.readers());
  if (!sent.ok()) {
    failure_ = n > 1 ? fmt::format("Failed to send mail (message {} of {}): {}", k, n,
                                   sent.message())
                     : fmt::format("Failed to send mail: {}", sent.message());
    failure_status_ = exitStatusOf(sent);
    if (sent.stopped() || base::StopSignal() != 0) return messageOutcome::kStopped;
    for (const sourceFile& file : files) {
      if (!file.ChangedWhileRead()) continue;
      // A file still being written: the message was abandoned before its
      // end, and the file goes whole with a later run.
      (void)log_.Warningf("{}; the message was not completed, and its files stay for a later run",
                          failure_);
      failure_.clear();
      changed_ = true;
      return messageOutcome::kChanged;
    }
    return messageOutcome::kFailed;
  }
  // One reading of the clock, after the message's acceptance, dates the
  // record and every file the message carried.
  const base::TimePoint now = clock_();
  // What each file was is taken from it while it is still open: whether it
  // went out whole, and what its entry was, to tell later whether it is
  // still the file sent. Each sentEntry is made only when its turn comes,
  // so the message's files cost no more than their open descriptors.
  // The tokens of the message's files follow from one draw.
  const std::string first_token = record_ != nullptr ? newToken() : "";
  record(files, found, first_token, mail.MessageIdentity, now);
  tally_.add(handler_.Handle(
      files.size(),
      [&](size_t i) {
        sentEntry entry = describeSentEntry(found.of(files[i]).name, files[i]);
        // Recorded: the token the record has.
        if (record_ != nullptr && entry.intact) entry.token = tokenAfter(first_token, i);
        // Nothing was written through the descriptor, so a failed close
        // loses nothing.
        (void)files[i].Close();
        return entry;
      },
      base::ToLocal(now)));
  return messageOutcome::kSent;
}

void mailing::record(std::span<const sourceFile> files, const candidateList& found,
                     const std::string& first_token, const std::string& identity,
                     base::TimePoint when) {
  if (record_ == nullptr || files.empty()) return;
  using namespace std::chrono;
  const int64_t now = duration_cast<seconds>(when.time_since_epoch()).count();
  auto line = [&](size_t i, recordEntry& entry) {
    // A file that did not go out whole stays for the next run to send.
    const sentEntry sent = describeSentEntry(found.of(files[i]).name, files[i]);
    if (!sent.intact) return false;
    entry.token = tokenAfter(first_token, i);
    entry.name = sent.name;
    entry.seen = sent.seen;
    entry.message_id = identity;
    entry.accepted_at = now;
    return true;
  };
  if (base::Status st = record_->Append(files.size(), line); !st.ok()) {
    // The message is the server's all the same: handling the files now is
    // what keeps them from being mailed again. Their private names carry
    // their own names, so a run killed in the middle puts them back.
    (void)log_.Warningf("Could not record the accepted files in {}: {}; they are handled all "
                        "the same",
                        base::quoted(record_->path()), st.message());
  }
}

}  // namespace larkpost::run
