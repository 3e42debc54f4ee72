// A one-line console progress bar for long downloads and index tasks: redrawn in place (carriage
// return) as the fraction done grows from 0 to 1, ended with a newline when it is finished.
#pragma once
#include <iosfwd>
#include <string>

namespace brovik::zodata {

class ConsoleProgressBar {
  public:
    // `out` null: standard output.
    explicit ConsoleProgressBar(std::string label = "", std::ostream* out = nullptr, int width = 40);
    ~ConsoleProgressBar();  // ends the line when the bar was drawn and not finished
    ConsoleProgressBar(const ConsoleProgressBar&) = delete;
    ConsoleProgressBar& operator=(const ConsoleProgressBar&) = delete;

    // Draws the bar at `fraction` (clamped to [0, 1]; NaN counts as 0). Redraws only when the shown
    // text changes.
    void update(double fraction);
    // update(done / total) with a total below 1 counted as 1.
    void update(double done, double total);
    // Fills the bar to 1 and ends the line; later updates draw nothing.
    void finish();

    double fraction() const { return _fraction; }
    bool finished() const { return _finished; }
    // The text of the bar at `fraction`, as drawn (without the carriage return).
    std::string render(double fraction) const;

  private:
    std::string _label;
    std::ostream* _out;
    int _width;
    double _fraction = 0.0;
    bool _drawn = false;
    bool _finished = false;
    std::string _last;
};

}  // namespace brovik::zodata
