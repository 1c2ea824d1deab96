// The dialog templates' units in pixels: every window and dialog lays its
// controls out in the units of the template it was drawn in.
#pragma once

#include <QFont>
#include <QRect>

// Converts the template's dialog units to pixels from the dialog font's
// metrics, as the template's font would: x by a quarter of the average
// character width, y by an eighth of the character height.
class DialogUnits {
  public:
    explicit DialogUnits(const QFont& font);
    int x(int units) const;
    int y(int units) const;
    QRect rect(int x, int y, int w, int h) const;

  private:
    int baseX_;
    int baseY_;
};
