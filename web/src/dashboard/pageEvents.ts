/** Requests one dashboard page sends another as page window events. */

/** Opens the History page on one dictation; the detail is its history record id. */
export const OPEN_HISTORY_EVENT = 'quillory-open-history';
