/*
 * Wraps a GTK top-level window as a component whose properties can be filled from a stored
 * definition. The constructor makes a hidden window, InitInheritedComponent has the definition
 * read into the form, Loaded rescales the geometry, and Show places and maps the window. Setters
 * keep their values in fields; size and caption also go to GTK at once, while Left, Top and
 * Position wait for Show. The first mapping queues an idle source that runs OnShow, and closing
 * only hides the window.
 */
#include "gui/forms.h"

#include <cctype>
#include <cmath>

#include "classes/definition.h"
#include "gui/application.h"

namespace gui {

bool RequireDerivedFormResource = false;

const classes::EnumNames<TPosition>& PositionNames() {
  static const classes::EnumNames<TPosition> names{{"poDesigned", TPosition::poDesigned},
                                                   {"poDefault", TPosition::poDefault},
                                                   {"poScreenCenter", TPosition::poScreenCenter},
                                                   {"poMainFormCenter", TPosition::poMainFormCenter}};
  return names;
}

const classes::ClassInfo& TForm::StaticClassInfo() {
  using namespace classes;
  // A function-local static is built on the first call, so the parent's table exists by then,
  // whatever order the source files initialise in.
  static const ClassInfo info{
      .name = "TForm",
      .parent = &TComponent::StaticClassInfo(),
      .create = {},
      .properties = {IntegerProperty<TForm>("Left", &TForm::SetLeft), IntegerProperty<TForm>("Top", &TForm::SetTop),
                     IntegerProperty<TForm>("Width", &TForm::SetWidth, 1, 32767),
                     IntegerProperty<TForm>("Height", &TForm::SetHeight, 1, 32767),
                     StringProperty<TForm>("Caption", &TForm::SetCaption),
                     EnumProperty<TForm>("Position", PositionNames(), &TForm::SetPosition),
                     EventProperty<TForm>("OnShow", &TForm::SetOnShow)}};
  return info;
}

TForm::TForm(classes::TComponent* owner) : TComponent(owner) {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  // GTK already owns a new top-level, so this adds a reference of the form's own. It keeps window_
  // valid in the destructor between gtk_widget_destroy and the final unref.
  g_object_ref_sink(window_);
  g_signal_connect(window_, "delete-event", G_CALLBACK(onDeleteEvent), this);
  g_signal_connect(window_, "map-event", G_CALLBACK(onMapEvent), this);
  applyGeometry();
}

TForm::~TForm() {
  // A queued runShowHandler holds a bare pointer to this form, so it must not outlive it.
  // Disconnecting before the destroy likewise keeps GTK from calling back into a form half gone.
  if (showSource_) g_source_remove(showSource_);
  g_signal_handlers_disconnect_by_data(window_, this);
  gtk_widget_destroy(GTK_WIDGET(window_));
  g_object_unref(window_);
}

void TForm::InitInheritedComponent() {
  if (ClassName() == StaticClassInfo().name) return;  // a plain TForm needs no definition
  std::string resourceName = ClassName();
  for (char& c : resourceName) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto text = classes::FindResourceText(resourceName);
  if (!text) {
    if (!RequireDerivedFormResource) return;
    // The form library's own words, which the program shows as they stand (the GUI tests expect
    // them); this library creates a resourceless form as a plain TForm.
    throw EGuiError("Form resource " + ClassName() +
                    " not found. For resourceless forms CreateNew constructor must be used. See the global "
                    "variable RequireDerivedFormResource.");
  }
  try {
    classes::ReadDefinition(*this, *text, resourceName);
  } catch (const classes::EComponentError& e) {
    throw EGuiError(e.what());
  }
}

void TForm::SetLeft(int left) {
  left_ = left;
  applyGeometry();
}
void TForm::SetTop(int top) {
  top_ = top;
  applyGeometry();
}
void TForm::SetWidth(int width) {
  width_ = width;
  applyGeometry();
}
void TForm::SetHeight(int height) {
  height_ = height;
  applyGeometry();
}
void TForm::SetCaption(std::string caption) {
  caption_ = std::move(caption);
  gtk_window_set_title(window_, caption_.c_str());
}

void TForm::applyGeometry() {
  // The default size counts only for a window not yet shown; the resize changes one already on
  // screen. The resize needs sizes above zero: the limits of 1 to 32767 belong to the published
  // properties, so code that calls SetWidth or SetHeight directly must keep to them itself.
  gtk_window_set_default_size(window_, width_, height_);
  gtk_window_resize(window_, width_, height_);
  // Left and Top are applied at show time: an early move would override centring.
}

void TForm::Loaded() {
  // Definitions are drawn at the design density; follow the screen's.
  if (Application && Application->Scaled()) {
    const int ppi = Screen->PixelsPerInch();
    if (ppi != kDesignPixelsPerInch) {
      // Rounds to the nearest pixel: at 120 pixels per inch a width of 320 becomes 400, and a left
      // of 7 becomes 9 (from 8.75). The fields are overwritten, so a second run would scale them
      // again.
      auto scale = [ppi](int v) {
        return static_cast<int>(std::lround(static_cast<double>(v) * ppi / kDesignPixelsPerInch));
      };
      left_ = scale(left_);
      top_ = scale(top_);
      width_ = scale(width_);
      height_ = scale(height_);
      applyGeometry();
    }
  }
}

void TForm::Show() {
  switch (position_) {
    case TPosition::poScreenCenter:
      gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
      break;
    case TPosition::poMainFormCenter: {
      TForm* main = Application ? Application->MainForm() : nullptr;
      // GTK finds the parent to centre on through the transient link. The main form itself, or a
      // form shown while there is none, is centred on the screen instead.
      if (main && main != this) gtk_window_set_transient_for(window_, main->Handle());
      gtk_window_set_position(window_, main && main != this ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
      break;
    }
    case TPosition::poDefault:
      gtk_window_set_position(window_, GTK_WIN_POS_NONE);
      break;
    case TPosition::poDesigned:
      gtk_window_set_position(window_, GTK_WIN_POS_NONE);
      gtk_window_move(window_, left_, top_);
      break;
  }
  if (Application) gtk_window_set_icon_list(window_, Application->Icons());
  gtk_widget_show(GTK_WIDGET(window_));
}

void TForm::Close() {
  // Once OnShow has run, shown_ stays set, so a later Show brings the window back without running
  // it again.
  gtk_widget_hide(GTK_WIDGET(window_));
  if (Application && Application->MainForm() == this) Application->Terminate();
}

bool TForm::Visible() const {
  return gtk_widget_get_visible(GTK_WIDGET(window_));
}

gboolean TForm::onDeleteEvent(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<TForm*>(self)->Close();
  return TRUE;  // the form owns its window; it is destroyed with the form
}

gboolean TForm::onMapEvent(GtkWidget*, GdkEvent*, gpointer self) {
  auto* form = static_cast<TForm*>(self);
  // The handler may run modal dialogs: run it from the loop rather than inside event dispatch,
  // and only on the first showing.
  if (!form->shown_ && !form->showSource_) {
    form->showSource_ = g_idle_add_full(G_PRIORITY_HIGH, runShowHandler, form, nullptr);
  }
  return FALSE;
}

gboolean TForm::runShowHandler(gpointer self) {
  auto* form = static_cast<TForm*>(self);
  // Cleared first, since the source removes itself on return and the destructor must not remove it
  // too. shown_ is set before the handler because a modal loop inside it could deliver another map
  // event, which would queue a second run.
  form->showSource_ = 0;
  form->shown_ = true;
  try {
    if (form->onShow_) form->onShow_(form);
  } catch (...) {
    // Nothing may unwind through the toolkit's C frames.
    if (Application) Application->HandleException(std::current_exception());
  }
  return G_SOURCE_REMOVE;
}

}  // namespace gui
