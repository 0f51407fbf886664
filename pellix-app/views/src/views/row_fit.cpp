#include "views/row_fit.h"

#include <QComboBox>

namespace pellix::app {

namespace {
// Enough of an entry to tell the entries of one box apart.
constexpr int kRowFitLeastCharacters = 10;
}  // namespace

void fit_to_row(QComboBox* box) {
  box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  box->setMinimumContentsLength(kRowFitLeastCharacters);
  box->setSizePolicy(QSizePolicy::Expanding, box->sizePolicy().verticalPolicy());
}

}  // namespace pellix::app
