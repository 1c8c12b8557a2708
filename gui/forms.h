// Forms: top-level windows built from their stored definitions.
#pragma once

#include <gtk/gtk.h>

#include <string>

#include "classes/component.h"
#include "classes/published.h"

namespace gui {

// The one exception type of this layer.
class EGuiError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// When true, every form class other than TForm itself must have a stored definition.
extern bool RequireDerivedFormResource;

enum class TPosition { poDesigned, poDefault, poScreenCenter, poMainFormCenter };

// Sizes in definitions are given at this density and scaled to the screen's.
inline constexpr int kDesignPixelsPerInch = 96;

class TForm : public classes::TComponent {
public:
  // An empty form; CreateForm then reads the definition of the most derived class.
  explicit TForm(classes::TComponent* owner);
  ~TForm() override;

  static const classes::ClassInfo& StaticClassInfo();
  const classes::ClassInfo& GetClassInfo() const override { return StaticClassInfo(); }

  // Reads the definition named after the class ("TFORM1" for TForm1). Throws EGuiError when
  // a derived class has none and RequireDerivedFormResource is set.
  void InitInheritedComponent();

  void SetLeft(int left);
  void SetTop(int top);
  void SetWidth(int width);
  void SetHeight(int height);
  void SetCaption(std::string caption);
  TPosition Position() const { return position_; }
  void SetPosition(TPosition position) { position_ = position; }
  void SetOnShow(classes::TNotifyEvent handler) { onShow_ = std::move(handler); }

  void Show();
  // Hides the form; closing the main form ends the application.
  void Close();
  bool Visible() const;
  GtkWindow* Handle() const { return window_; }

  void Loaded() override;

private:
  static gboolean onDeleteEvent(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean onMapEvent(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean runShowHandler(gpointer self);
  void applyGeometry();

  GtkWindow* window_ = nullptr;
  int left_ = 0;
  int top_ = 0;
  int width_ = 320;
  int height_ = 240;
  std::string caption_;
  TPosition position_ = TPosition::poDesigned;
  classes::TNotifyEvent onShow_;
  bool shown_ = false;
  guint showSource_ = 0;
};

const classes::EnumNames<TPosition>& PositionNames();

}  // namespace gui
