#pragma once
// The start-up check that the image host's automation object can be created.

class QWidget;

namespace lq::insert {

// The message shown when the host cannot be created (one line, 200 characters).
extern const char HostMissingMessage[];

// Creates the host's application object once. Without one, tells the user (OK only,
// application title). With one, lets a host that this check started go again, and leaves
// a host that was already running (with the user's documents) alone. Never reports an
// error and never throws.
void CheckInstalled(QWidget *owner);

} // namespace lq::insert
