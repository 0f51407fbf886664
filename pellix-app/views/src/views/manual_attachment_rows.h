#pragma once

// The manual editor's attachments, one row each: the kind of file, its name (shortened in the
// middle, whole in its tooltip), the engine's failure, whether the original was removed, why its
// text is missing, the text read from each of its pages behind a disclosure, its page count and
// a menu that moves it up or down or removes it from the draft. The submitted input shows the
// same reading status and page texts for its files.

#include <QFrame>
#include <QString>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/string_tables.h"
#include "bridge/manual_records.h"

class QVBoxLayout;

namespace pellix::app {

class ManualInputModel;

// The icon theme's name of a kind's symbol: PDFs, pictures, and text and Markdown alike.
QString manual_attachment_symbol(bridge::ManualFileKind kind);

// The reading status and, behind a closed "Original text" disclosure, the text of each page of
// the attachment in page order, put into `column`; nothing for pages the snapshot lacks. A
// status that reads exactly as `said_above` (the caption already shown over it) is left out.
void add_manual_source_text(QVBoxLayout* column, const ManualInputModel& model,
                            const bridge::ManualAttachment& attachment,
                            const bridge::ManualSnapshot* snapshot, DisplayLanguage language,
                            QWidget* parent, const QString& said_above);

class ManualAttachmentRows : public QWidget {
  Q_OBJECT

 public:
  ManualAttachmentRows(ManualInputModel& model, DisplayLanguage language,
                       QWidget* parent = nullptr);

  // Builds the rows again only when what they show changed; open disclosures stay open.
  void sync();

 private:
  // Builds the rows again when the key over everything they show changed.
  void rebuild();
  QFrame* make_row(const bridge::ManualAttachment& attachment, bool first, bool last);

  ManualInputModel& model_;
  DisplayLanguage language_;
  std::string shown_;
  // What `shown_` was last built from.
  std::optional<std::uint64_t> shown_generation_;
  std::vector<std::string> shown_order_;
};

}  // namespace pellix::app
