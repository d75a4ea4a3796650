/** The page size of every library request, and the size above which pagination shows. */
export const LIBRARY_PAGE_SIZE = 30;
