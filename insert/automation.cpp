#include "insert/automation.h"

namespace lq::automation {

Layer::~Layer() = default;
Selection::~Selection() = default;
Document::~Document() = default;
Documents::~Documents() = default;
Application::~Application() = default;

} // namespace lq::automation
