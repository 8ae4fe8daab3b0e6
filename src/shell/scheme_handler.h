#pragma once
// Serves the embedded web application on the shell's own origin.
#include <QWebEngineUrlSchemeHandler>

namespace qm {

class AssetTable;
class BlobStore;

inline constexpr char kPageScheme[] = "quillmark";
inline constexpr char kPageOrigin[] = "quillmark://localhost";

// Must run before the QApplication exists.
void register_page_scheme();

class AssetSchemeHandler : public QWebEngineUrlSchemeHandler {
    Q_OBJECT
public:
    AssetSchemeHandler(const AssetTable& assets, BlobStore& blobs, QObject* parent = nullptr)
        : QWebEngineUrlSchemeHandler(parent), assets_(assets), blobs_(blobs) {}
    void requestStarted(QWebEngineUrlRequestJob* job) override;

private:
    const AssetTable& assets_;
    BlobStore& blobs_;
};

}  // namespace qm
