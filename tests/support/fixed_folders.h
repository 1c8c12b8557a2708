#pragma once
// The program's paths are fixed (its database below /home, the second layer's client below
// /opt). A test puts what it needs there inside its own private mount namespace, made by the
// caller (unshare(CLONE_NEWNS) and a private "/"), and hides nothing else the machine has: a
// checkout, its build and a user's home stay where they are.

#include <filesystem>

namespace fbcc::test {

// Makes `folder` exist in this process's mount namespace, hiding nothing (scripts/add-folder.sh:
// the folders that are missing are made in a tmpfs over the deepest one that exists, which keeps
// every entry of that folder bound in place). Throws std::runtime_error with the script's words.
void AddFolder(const std::filesystem::path& folder);

// An empty tmpfs of its own at `folder` for its lifetime (mode 0755, root's), the folder made to
// appear first where it is missing: a place a test fills from nothing, whatever the machine keeps
// there outside the namespace.
class FreshFolder {
public:
  explicit FreshFolder(const std::filesystem::path& folder);
  ~FreshFolder();
  FreshFolder(const FreshFolder&) = delete;
  FreshFolder& operator=(const FreshFolder&) = delete;

private:
  std::filesystem::path folder_;
};

// `folder` seen at a new folder that every user can reach, for its lifetime: a bind mount on a
// fresh folder in /tmp. A program built in a home folder that others may not enter (Debian makes
// them 0700) can then be run as another user, its own files beside it.
class ReachableView {
public:
  explicit ReachableView(const std::filesystem::path& folder);
  ~ReachableView();
  ReachableView(const ReachableView&) = delete;
  ReachableView& operator=(const ReachableView&) = delete;

  const std::filesystem::path& path() const { return view_; }

private:
  std::filesystem::path view_;
};

}  // namespace fbcc::test
