// The addresses the about window links to. The project page's label is the
// same in every language.

export const PROJECT_PAGE = 'https://quillmark.invalid'
export const PROJECT_PAGE_LABEL = 'quillmark.invalid'
export const FEEDBACK_PAGE = PROJECT_PAGE + '/issues'
