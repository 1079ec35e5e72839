#include "session/gui/events.h"

#include <QAbstractItemModel>
#include <QComboBox>
#include <memory>

void ConnectComboChange(QComboBox* box, QObject* context, std::function<void()> handler) {
  // The combo box moves its current index in its own slots on the model's
  // signals; those run before the slots connected here, so the flag is
  // still up while that move is announced.
  auto listChanging = std::make_shared<bool>(false);
  QAbstractItemModel* model = box->model();
  const auto raise = [listChanging] { *listChanging = true; };
  const auto lower = [listChanging] { *listChanging = false; };
  QObject::connect(model, &QAbstractItemModel::rowsAboutToBeInserted, context, raise);
  QObject::connect(model, &QAbstractItemModel::rowsInserted, context, lower);
  QObject::connect(model, &QAbstractItemModel::rowsAboutToBeRemoved, context, raise);
  QObject::connect(model, &QAbstractItemModel::rowsRemoved, context, lower);
  QObject::connect(model, &QAbstractItemModel::modelAboutToBeReset, context, raise);
  QObject::connect(model, &QAbstractItemModel::modelReset, context, lower);
  QObject::connect(box, &QComboBox::currentIndexChanged, context, [listChanging, handler = std::move(handler)] {
    if (!*listChanging) handler();
  });
}
